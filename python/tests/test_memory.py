"""vorn.compress, vorn.decompress and vorn.restored_size against the vorn
and vornu programs, their errors, and the kinds of bytes-like input."""
import array
import os
import unittest

import vorn
from vorn_test_support import (
    NO_NUMPY,
    NO_PROGRAMS,
    VORN,
    VORNU,
    TempDir,
    drawn,
    every_width_inputs,
    numpy,
    run_program,
)

# Archives that can't be restored, with the error the module raises; vornu
# refuses each of them too.
REFUSED = [
    ("nothing", b"", vorn.NotArchiveError),
    ("the magic alone", b"KOVA", vorn.NotArchiveError),
    ("another magic", b"KOVB\x01ab\x40", vorn.NotArchiveError),
    ("list cut short", b"KOVA\x05ab", vorn.DamagedError),
    ("a code without a value", b"KOVA\x02abc\xff", vorn.DamagedError),
    ("width 0 with codes", b"KOVA\x00a\x80", vorn.DamagedError),
]


class AgainstThePrograms(TempDir):
    @unittest.skipUnless(VORN and VORNU, NO_PROGRAMS)
    def test_archives_and_restores_are_the_programs(self):
        for name, data in every_width_inputs():
            with self.subTest(name):
                src = self.write("in", data)
                self.assertEqual(run_program(VORN, src, self.path("in.kova")), 0)
                archive = vorn.compress(data, kind="plain")
                self.assertEqual(archive, self.read("in.kova"))
                self.assertEqual(run_program(VORNU, self.path("in.kova"), self.path("out")), 0)
                self.assertEqual(vorn.decompress(archive), self.read("out"))
                self.assertEqual(vorn.decompress(archive), data)
                self.assertEqual(vorn.restored_size(archive), len(data))

    @unittest.skipUnless(VORNU, NO_PROGRAMS)
    def test_refuses_what_vornu_refuses(self):
        for name, archive, error in REFUSED:
            with self.subTest(name):
                self.assertEqual(run_program(VORNU, self.write("a", archive), self.path("o")), 1)
                with self.assertRaises(error):
                    vorn.decompress(archive)


class InMemory(unittest.TestCase):
    def test_odd_cases_have_their_lists(self):
        self.assertEqual(vorn.compress(b"", kind="plain"), b"KOVA\x00\x00")
        self.assertEqual(vorn.compress(b"xxx", kind="plain"), b"KOVA\x01xx\xe0")
        self.assertEqual(vorn.compress(b"ba", kind="plain")[4:], b"\x01ba\x40")  # the lowest pair traded
        self.assertEqual(vorn.compress(b"ab", kind="plain")[4:], b"\x01ab\x40")

    def test_the_width_inputs_reach_their_widths(self):
        for name, data in every_width_inputs():
            if name.startswith("width "):
                entries = vorn.compress(data, kind="plain")[4] + 1
                self.assertEqual((entries - 1).bit_length(), int(name.split()[1]), name)

    def test_round_trip_of_every_length_up_to_a_few_groups(self):
        for values in (2, 3, 5, 16, 17, 129, 256):
            alphabet = bytes(range(256 - values, 256))
            for size in range(0, 40):
                data = drawn(alphabet, size, size * 1000 + values)
                with self.subTest(values=values, size=size):
                    self.assertEqual(vorn.decompress(vorn.compress(data)), data)

    def test_errors_carry_the_status_name(self):
        expected = {
            vorn.NotArchiveError: "VORN_ERROR_NOT_ARCHIVE",
            vorn.DamagedError: "VORN_ERROR_DAMAGED",
        }
        for name, archive, error in REFUSED:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    vorn.decompress(archive)
                self.assertIsInstance(caught.exception, vorn.Error)
                self.assertEqual(caught.exception.status, expected[error])
                self.assertEqual(str(caught.exception), "not an archive"
                                 if error is vorn.NotArchiveError else "damaged archive")

    def test_restored_size_reads_the_header_alone(self):
        self.assertEqual(vorn.restored_size(vorn.compress(b"0123456789" * 100)), 1000)
        # A code without a value is found by decompress, not by restored_size.
        self.assertEqual(vorn.restored_size(b"KOVA\x02abc\xff"), 4)
        with self.assertRaises(vorn.NotArchiveError):
            vorn.restored_size(b"KOV")

    def test_exception_hierarchy(self):
        self.assertTrue(issubclass(vorn.NotArchiveError, vorn.Error))
        self.assertTrue(issubclass(vorn.DamagedError, vorn.Error))
        self.assertTrue(issubclass(vorn.RangeError, vorn.Error))
        self.assertTrue(issubclass(vorn.RangeError, ValueError))
        self.assertFalse(issubclass(vorn.Error, ValueError))

    def test_version_is_the_projects(self):
        top = os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")
        with open(top) as f:
            self.assertIn(f"project(vorn VERSION {vorn.__version__}", f.read())


class BytesLikeInputs(unittest.TestCase):
    DATA = drawn(b"ACGTN", 5000, 3)

    def inputs(self):
        yield "bytes", self.DATA
        yield "bytearray", bytearray(self.DATA)
        yield "memoryview", memoryview(self.DATA)
        yield "memoryview slice", memoryview(b"junk" + self.DATA + b"junk")[4:-4]
        yield "array", array.array("B", self.DATA)
        if numpy is not None:
            yield "numpy", numpy.frombuffer(self.DATA, dtype=numpy.uint8).copy()
            yield "numpy 2-D", numpy.frombuffer(self.DATA, dtype=numpy.uint8).reshape(50, 100)

    def test_every_kind_compresses_alike(self):
        archive = vorn.compress(self.DATA)
        for name, data in self.inputs():
            with self.subTest(name):
                self.assertEqual(vorn.compress(data), archive)

    def test_every_kind_of_archive_restores(self):
        archive = vorn.compress(self.DATA)
        kinds = [bytes, bytearray, memoryview, lambda b: array.array("B", b)]
        if numpy is not None:
            kinds.append(lambda b: numpy.frombuffer(b, dtype=numpy.uint8))
        for kind in kinds:
            with self.subTest(kind):
                self.assertEqual(vorn.decompress(kind(archive)), self.DATA)
                self.assertEqual(vorn.restored_size(kind(archive)), len(self.DATA))

    @unittest.skipIf(numpy is None, NO_NUMPY)
    def test_numpy_array_of_wider_items_is_its_bytes(self):
        words = numpy.arange(1000, dtype=numpy.uint16)
        self.assertEqual(vorn.decompress(vorn.compress(words)), words.tobytes())

    def test_refused_inputs(self):
        with self.assertRaises(TypeError):
            vorn.compress("text")
        with self.assertRaises(BufferError):
            vorn.compress(memoryview(self.DATA)[::2])  # not contiguous


class StatusesNoDataReaches(unittest.TestCase):
    """What a call raises for the statuses that the tests' inputs can't
    bring about (vorn._vorn._raise_status raises as a failed call would)."""

    def test_each_status_raises_its_exception(self):
        from vorn import _vorn

        cases = [
            ("VORN_ERROR_CHANGED", 6, vorn.Error),
            ("VORN_ERROR_DST_TOO_SMALL", 3, vorn.Error),
            ("VORN_ERROR_RANGE", 4, vorn.RangeError),
            ("VORN_ERROR_ARGUMENT", 8, vorn.Error),
            ("vorn_status 15", 15, vorn.Error),  # newer than this module
        ]
        for name, status, error in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    _vorn._raise_status(status, 0)
                self.assertIs(type(caught.exception), error)
                self.assertEqual(caught.exception.status, name)
        with self.assertRaises(MemoryError):
            _vorn._raise_status(7, 0)
        with self.assertRaises(PermissionError) as caught:
            _vorn._raise_status(5, 13)
        self.assertEqual(caught.exception.errno, 13)

    def test_a_read_that_found_the_archive_changed_says_that_it_shrank(self):
        # What a reader's read (and FastaFile.fetch) raises for a status:
        # VORN_ERROR_CHANGED is the cut archive, the others as above.
        from vorn import _vorn

        with self.assertRaises(vorn.Error) as caught:
            _vorn._raise_status(6, 0, "a.fa.kova")
        self.assertEqual(str(caught.exception), "archive changed (shrank) while it was read")
        self.assertEqual(caught.exception.status, "VORN_ERROR_CHANGED")
        self.assertEqual(caught.exception.filename, "a.fa.kova")
        with self.assertRaises(vorn.DamagedError):
            _vorn._raise_status(2, 0, "a.fa.kova")
        with self.assertRaises(OSError) as caught:
            _vorn._raise_status(5, 5, "a.fa.kova")
        self.assertEqual((caught.exception.errno, caught.exception.filename), (5, "a.fa.kova"))
