"""vorn.open's random access: slices, indices, pread and preadinto against
the original, past 4 GiB on a sparse archive, and every way a reader fails."""
import array
import errno
import io
import os
import pathlib
import random
import unittest

import vorn
from vorn_test_support import NO_NUMPY, TempDir, drawn, every_width_inputs, numpy


class Slices(TempDir):
    # Widths 1, 3 and 8 (the identity list, read without decoding), each
    # with a length that ends inside a group of 8 codes.
    ALPHABETS = [b"ab", b"ACGTN", bytes(range(256))]

    def setUp(self):
        super().setUp()
        self.cases = []
        for i, alphabet in enumerate(self.ALPHABETS):
            data = drawn(alphabet, 70_001 + i, i)
            if len(alphabet) == 256:
                data += bytes(range(256))
            self.cases.append((data, self.write(f"{i}.kova", vorn.compress(data))))

    def test_random_slices_and_reads_are_the_originals(self):
        rng = random.Random(5)
        for data, path in self.cases:
            with vorn.open(path) as r:
                self.assertEqual(len(r), len(data))
                for _ in range(300):
                    start = rng.randrange(len(data) + 1)
                    length = rng.choice([0, 1, 7, 8, 9, rng.randrange(40_000)])
                    stop = start + length
                    self.assertEqual(r[start:stop], data[start:stop], (start, stop))
                    self.assertEqual(r.pread(start, length), data[start:stop])
                self.assertEqual(r[:], data)

    def test_indices_as_on_bytes(self):
        data, path = self.cases[1]
        n = len(data)
        keys = [slice(-10, None), slice(None, -5), slice(-n - 5, 3), slice(5, 2), slice(n, n + 9),
                slice(n - 1, None), slice(-1, -1), slice(None, None, 1), slice(2**70, 2**71)]
        with vorn.open(path) as r:
            for key in keys:
                self.assertEqual(r[key], data[key], key)
            for i in (0, 1, 8, n - 1, -1, -n, -9):
                self.assertEqual(r[i], data[i], i)
            self.assertEqual(r[numpy.int64(3)] if numpy is not None else r[3], data[3])
            for i in (n, -n - 1, 2**64):
                with self.assertRaises(IndexError):
                    r[i]
            for step in (2, -1, 0):
                with self.assertRaises(ValueError):
                    r[::step]
            with self.assertRaises(TypeError):
                r["0"]

    def test_every_access_path_stops_at_the_end(self):
        # One rule past the end, the file rule: what is left, nothing from
        # the end on.
        data, path = self.cases[0]
        n = len(data)
        with vorn.open(path) as r:
            for offset, length in ((n, 0), (n - 3, 3), (n, 1), (n - 3, 4), (n + 1, 0),
                                   (n - 2, 10), (2**64 - 1, 2), (0, 2**64 - 1)):
                with self.subTest(offset=offset, length=length):
                    expected = data[offset:offset + length]
                    self.assertEqual(r.pread(offset, length), expected)
                    self.assertEqual(r.preadinto(offset, bytearray(min(length, 20))),
                                     len(expected[:20]))
                    if offset < 2**62:
                        self.assertEqual(r[offset:offset + length], expected)
                        r.seek(offset)
                        self.assertEqual(r.read(length if length < n else -1), expected)
            with self.assertRaises(ValueError):
                r.pread(-1, 2)
            with self.assertRaises(ValueError):
                r.pread(0, -2)
            with self.assertRaises(OverflowError):
                r.pread(2**64, 0)
            with self.assertRaises(TypeError):
                r.pread(0)

    def writable_buffers(self, size):
        yield bytearray(size)
        yield memoryview(bytearray(size))
        yield array.array("B", bytes(size))
        if numpy is not None:
            yield numpy.zeros(size, dtype=numpy.uint8)
            yield numpy.zeros((2, size // 2), dtype=numpy.uint8)

    def test_readinto_any_writable_buffer(self):
        data, path = self.cases[1]
        with vorn.open(path) as r:
            for buffer in self.writable_buffers(1000):
                with self.subTest(type(buffer)):
                    self.assertEqual(r.preadinto(12_345, buffer), 1000)
                    self.assertEqual(bytes(memoryview(buffer).cast("B")), data[12_345:13_345])
                    # At the end: as many bytes as are left.
                    self.assertEqual(r.preadinto(len(data) - 10, buffer), 10)
                    self.assertEqual(bytes(memoryview(buffer).cast("B")[:10]), data[-10:])
                    self.assertEqual(r.preadinto(len(data), buffer), 0)
                    self.assertEqual(r.preadinto(len(data) + 1, buffer), 0)
            with self.assertRaises(TypeError):
                r.preadinto(0, b"read-only")

    @unittest.skipIf(numpy is None, NO_NUMPY)
    def test_readinto_a_numpy_view(self):
        data, path = self.cases[2]
        target = numpy.zeros(100, dtype=numpy.uint8)
        with vorn.open(path) as r:
            self.assertEqual(r.preadinto(7, target[10:20]), 10)
        self.assertEqual(target[10:20].tobytes(), data[7:17])
        self.assertFalse(target[:10].any() or target[20:].any())


class EveryWidth(TempDir):
    def test_every_width_and_odd_case_from_a_path_and_from_a_file_object(self):
        # A file object is read by the module's own source reader (the
        # engine's decode over read_at), a path by libvorn's reader: both
        # find the same length by the end rule and the same bytes.
        for name, data in every_width_inputs():
            for kind in ("plain", "auto"):
                archive = vorn.compress(data, kind=kind)
                path = self.write(f"{kind}.kova", archive)
                for opened in (path, io.BytesIO(archive)):
                    with self.subTest(name=name, kind=kind, source=type(opened).__name__):
                        with vorn.open(opened) as f:
                            self.assertEqual(len(f), len(data))
                            self.assertEqual(f.read(), data)
                            self.assertEqual(f[1:-1], data[1:-1])
                            self.assertEqual(f[-1:], data[-1:])


class Lifetime(TempDir):
    def test_paths_of_every_kind(self):
        path = self.write("a.kova", vorn.compress(b"ACGT" * 10))
        for given in (path, pathlib.Path(path), os.fsencode(path)):
            with vorn.open(given) as r:
                self.assertEqual(r[:4], b"ACGT")
                self.assertEqual(r.path, os.fspath(given))

    def test_a_closed_reader_raises_value_error(self):
        path = self.write("a.kova", vorn.compress(b"ACGT" * 10))
        with vorn.open(path) as r:
            self.assertFalse(r.closed)
        self.assertTrue(r.closed)
        self.assertIn("closed", repr(r))
        for use in (len, lambda r: r[0], lambda r: r[1:3], lambda r: r.pread(0, 1),
                    lambda r: r.preadinto(0, bytearray(1)), lambda r: r.__enter__(),
                    lambda r: r.read(1), lambda r: r.seek(0), lambda r: r.reader[0]):
            with self.assertRaises(ValueError):
                use(r)
        r.close()  # again: nothing
        with self.assertRaises(TypeError):
            vorn.Reader()


class OpenAndReadFailures(TempDir):
    def test_open_failures(self):
        os.mkfifo(self.path("fifo"))
        for device in ("/dev/null", "/dev/zero"):
            with self.assertRaises(vorn.NotArchiveError):
                vorn.open(device)
        cases = [
            (self.path("missing"), errno.ENOENT, FileNotFoundError),
            (self.dir, errno.EISDIR, IsADirectoryError),
            (self.path("fifo"), errno.ESPIPE, OSError),
        ]
        for path, code, error in cases:
            with self.subTest(path):
                with self.assertRaises(error) as caught:
                    vorn.open(path)
                self.assertEqual(caught.exception.errno, code)
                self.assertEqual(caught.exception.filename, path)
        for name, archive, error in (("short", b"KOV", vorn.NotArchiveError),
                                     ("cut", b"KOVA\x09abc", vorn.DamagedError)):
            with self.assertRaises(error):
                vorn.open(self.write(name, archive))

    def test_damaged_codes_raise_on_the_range_that_holds_them(self):
        # Width 2 with 3 values: code 3 has none. Byte 2 of the codes holds codes 8-11.
        archive = bytearray(vorn.compress(b"abc" * 10, kind="plain"))
        archive[5 + 3 + 2] = 0xFF
        with vorn.open(self.write("bad.kova", archive)) as r:
            self.assertEqual(r[:8], b"abcabcab")
            self.assertEqual(r[12:], (b"abc" * 10)[12:])
            with self.assertRaises(vorn.DamagedError):
                r[8:12]
            with self.assertRaises(vorn.DamagedError):
                r[10]

    def test_an_archive_cut_after_open_says_that_it_shrank(self):
        data = drawn(b"ACGT", 10_000, 1)
        path = self.write("a.kova", vorn.compress(data, kind="plain"))
        sources = {"path": lambda: vorn.open(path),
                   "file object": lambda: vorn.open(open(path, "rb"))}
        for name, opened in sources.items():
            with self.subTest(name), opened() as r:
                os.truncate(path, 1000)
                self.assertEqual(r[:100], data[:100])
                with self.assertRaises(vorn.Error) as caught:
                    r[9000:9100]
                self.assertEqual(str(caught.exception), "archive changed (shrank) while it was read")
                self.assertEqual(caught.exception.status, "VORN_ERROR_CHANGED")
                self.assertEqual(caught.exception.filename, path)
            self.write("a.kova", vorn.compress(data, kind="plain"))

class PastFourGiB(TempDir):
    def test_reads_past_4_gib_of_a_sparse_archive(self):
        # Width 1 (values a, b): packed byte k holds bytes 8k to 8k+7, b for
        # each set bit, most significant first. The file's holes are a's.
        head = b"KOVA\x01ab"
        restored = 5 * 2**30 + 24
        marks = {2**32 // 8 - 1: 0xA5, 2**32 // 8 + 4: 0x81, restored // 8 - 1: 0x01}
        path = self.path("sparse.kova")
        with open(path, "wb") as f:
            for k, byte in marks.items():
                f.seek(len(head) + k)
                f.write(bytes([byte]))
            f.seek(0)
            f.write(head)

        def expected(start, stop):
            out = bytearray(b"a" * (stop - start))
            for k, byte in marks.items():
                for bit in range(8):
                    i = 8 * k + bit
                    if start <= i < stop and byte & (0x80 >> bit):
                        out[i - start] = ord("b")
            return bytes(out)

        with vorn.open(path) as r:
            self.assertEqual(len(r), restored)
            for start, stop in ((2**32 - 16, 2**32 + 48), (2**32 + 30, 2**32 + 40),
                                (restored - 20, restored)):
                self.assertEqual(r[start:stop], expected(start, stop), (start, stop))
            self.assertEqual(r[-1], ord("b"))
            self.assertEqual(r[2**32 - 8], ord("b"))
            self.assertEqual(r.pread(2**32 + 32, 8), b"baaaaaab")
            r.seek(-4, os.SEEK_END)
            self.assertEqual((r.tell(), r.read()), (restored - 4, expected(restored - 4, restored)))
