"""vorn.open(..., "rb"/"rt") as a file object: random sequences of file
calls against io.BytesIO of the original, the standard library's and
pandas' readers on it, the modes' arguments, and file objects as the
archive's source (only the bytes that hold a read are read from them)."""
import gzip
import io
import os
import pickle
import shutil
import tarfile
import unittest

import vorn
from vorn_test_support import TempDir, drawn

try:
    import hypothesis
    from hypothesis import strategies
except ImportError:
    hypothesis = None
try:
    import pandas
except ImportError:
    pandas = None

NO_HYPOTHESIS = "hypothesis is not installed (Debian: python3-hypothesis)"
NO_PANDAS = "pandas is not installed (Debian: python3-pandas)"

# Lines of varied lengths over a small alphabet (width 3 codes), with a
# last line without its newline.
TEXT = b"".join(drawn(b"ACGT", n, n) + b"\n" for n in range(0, 3000, 37)) + b"ACGTTT"


class CountingFile(io.BytesIO):
    """A BytesIO that counts the bytes read from it."""

    def __init__(self, data):
        super().__init__(data)
        self.bytes_read = 0

    def read(self, size=-1):
        got = super().read(size)
        self.bytes_read += len(got)
        return got


if hypothesis is not None:
    sizes = strategies.integers(min_value=-1, max_value=2 * len(TEXT) // 3)
    calls = strategies.one_of(
        strategies.tuples(strategies.just("read"), sizes),
        strategies.tuples(strategies.just("read1"), sizes),
        strategies.tuples(strategies.just("readinto"), strategies.integers(0, 5000)),
        strategies.tuples(strategies.just("readline"), sizes),
        strategies.tuples(strategies.just("tell")),
        strategies.tuples(strategies.just("seek"), strategies.integers(-len(TEXT) - 10, len(TEXT) + 10),
                          strategies.sampled_from([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END])),
    )


def apply(file, call):
    """The result of one call (for readinto, the count and the bytes)."""
    name, *args = call
    if name == "readinto":
        buffer = bytearray(args[0])
        got = file.readinto(buffer)
        return got, bytes(buffer[:got])
    return getattr(file, name)(*args)


def lands_before_the_start(expected, call):
    """Whether a seek would land before byte 0: a file refuses it
    (ValueError here), where BytesIO would stop at 0."""
    if call[0] != "seek":
        return False
    offset, whence = call[1:]
    base = {io.SEEK_SET: 0, io.SEEK_CUR: expected.tell(), io.SEEK_END: len(TEXT)}[whence]
    return base + offset < 0


class AgainstBytesIO(TempDir):
    def setUp(self):
        super().setUp()
        self.archive = self.write("t.kova", vorn.compress(TEXT))

    @unittest.skipIf(hypothesis is None, NO_HYPOTHESIS)
    def test_random_call_sequences_agree(self):
        @hypothesis.settings(max_examples=300, deadline=None, database=None)
        @hypothesis.given(strategies.lists(calls, max_size=25),
                          strategies.sampled_from(["path", "file object"]),
                          strategies.sampled_from(["buffered", "raw"]))
        def agree(sequence, source, layer):
            opened = (self.archive if source == "path"
                      else io.BytesIO(vorn.compress(TEXT)))
            with vorn.open(opened) as buffered:
                # The raw reader alone has no read1 or readline (io.RawIOBase's own).
                f = buffered if layer == "buffered" else buffered.reader
                if layer == "raw":
                    sequence = [call for call in sequence if call[0] not in ("read1", "readline")]
                expected = io.BytesIO(TEXT)
                for i, call in enumerate(sequence):
                    if lands_before_the_start(expected, call):
                        with self.assertRaises(ValueError):
                            apply(f, call)
                        continue
                    self.assertEqual(apply(f, call), apply(expected, call), (i, call))
                self.assertEqual(f.read(), expected.read())
        agree()

    def test_file_calls_at_the_edges(self):
        with vorn.open(self.archive, "rb") as f:
            self.assertTrue(f.readable() and f.seekable() and not f.writable())
            self.assertEqual(f.name, self.archive)
            with self.assertRaises(io.UnsupportedOperation):
                f.fileno()
            with self.assertRaises(io.UnsupportedOperation):
                f.write(b"x")
            self.assertEqual(f.seek(-6, io.SEEK_END), len(TEXT) - 6)
            self.assertEqual(f.read(100), b"ACGTTT")
            self.assertEqual(f.seek(10, io.SEEK_END), len(TEXT) + 10)
            self.assertEqual((f.read(), f.read(1), f.readline()), (b"", b"", b""))
            with self.assertRaises(ValueError):
                f.seek(-1)
            with self.assertRaises(ValueError):
                f.seek(0, 3)
            f.seek(0)
            self.assertEqual(list(f), io.BytesIO(TEXT).readlines())
        self.assertTrue(f.closed and f.reader.closed)

    def test_text_lines_and_the_standard_librarys_readers(self):
        with vorn.open(self.archive, "rt", encoding="ascii") as t:
            self.assertEqual(list(t), TEXT.decode().splitlines(keepends=True))
        with vorn.open(self.archive, "rt", newline="") as t:
            self.assertEqual(t.read(), TEXT.decode())
        copy = io.BytesIO()
        with vorn.open(self.archive) as f:
            shutil.copyfileobj(f, copy, 1000)
        self.assertEqual(copy.getvalue(), TEXT)

    def test_tarfile_reads_an_archived_tar(self):
        members = {"a.txt": TEXT, "b/c.bin": bytes(range(256)) * 10, "empty": b""}
        tar_bytes = io.BytesIO()
        with tarfile.open(fileobj=tar_bytes, mode="w") as tar:
            for name, data in members.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        path = self.write("x.tar.kova", vorn.compress(tar_bytes.getvalue()))
        with vorn.open(path) as f, tarfile.open(fileobj=f) as tar:
            got = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
        self.assertEqual(got, members)

    @unittest.skipIf(pandas is None, NO_PANDAS)
    def test_pandas_read_csv(self):
        csv = "".join(f"{i},{i * 7 % 13},{'ab'[i % 2]}\n" for i in range(5000))
        path = self.write("t.csv.kova", vorn.compress(("x,y,z\n" + csv).encode()))
        expected = pandas.read_csv(io.StringIO("x,y,z\n" + csv))
        with vorn.open(path) as f:
            pandas.testing.assert_frame_equal(pandas.read_csv(f), expected)
        with vorn.open(path, "rt") as t:
            pandas.testing.assert_frame_equal(pandas.read_csv(t), expected)

    def test_bad_modes_and_arguments(self):
        for mode in ("a", "ab", "rw", "rbt", "rr", "r+", "U", ""):
            with self.subTest(mode):
                with self.assertRaises(ValueError):
                    vorn.open(self.archive, mode)
        for name in ("encoding", "errors", "newline"):
            with self.assertRaises(ValueError):
                vorn.open(self.archive, "rb", **{name: "x"})
        with self.assertRaises(TypeError):
            vorn.open(self.archive, b"rb")
        with self.assertRaises(TypeError):
            vorn.open(42)
        with self.assertRaises(vorn.NotArchiveError):
            vorn.open(io.BytesIO(b"not an archive"))


class Imports(unittest.TestCase):
    def test_the_bridges_packages_are_imported_only_when_used(self):
        import subprocess
        import sys

        bridges = ["fsspec", "numcodecs", "pandas", "dask", "distributed", "zarr", "numpy"]
        code = ("import sys, vorn; vorn.open; "
                f"print(sorted({{name.split('.')[0] for name in sys.modules}} & set({bridges!r})))")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             check=True).stdout
        self.assertEqual(out, "[]\n")


class FileObjectSource(TempDir):
    def test_only_the_bytes_that_hold_a_read_are_read(self):
        data = drawn(b"ACGTN", 1_000_000, 3)  # width 3: 3 bytes hold 8 codes
        counting = CountingFile(vorn.compress(data, kind="plain"))
        with vorn.open(counting) as f:
            # The header with room for the longest list, and the last byte.
            self.assertLessEqual(counting.bytes_read, 5 + 256 + 1)
            for start, length in ((0, 8), (123_456, 4096), (999_990, 10)):
                before = counting.bytes_read
                self.assertEqual(f.pread(start, length), data[start:start + length])
                self.assertLessEqual(counting.bytes_read - before, (length + 16) * 3 // 8 + 1)
            self.assertEqual(f[500_000:500_003], data[500_000:500_003])
            f.seek(700_000)
            self.assertEqual(f.read(5), data[700_000:700_005])

    def test_a_file_object_of_an_archive_file_and_its_name(self):
        path = self.write("t.kova", vorn.compress(TEXT))
        with open(path, "rb") as raw, vorn.open(raw) as f:
            self.assertEqual(f.name, path)
            self.assertEqual(f.read(), TEXT)
        self.assertTrue(raw.closed)  # closed by with on it, not by the reader

    def test_read_from_where_the_file_object_stands(self):
        # An archive after a 4-byte prefix, read from there as gzip.open
        # reads a gzip member after one.
        prefix = b"HEAD"
        self.assertEqual(gzip.open(self.standing_at_4(prefix + gzip.compress(TEXT))).read(), TEXT)
        stored = prefix + vorn.compress(TEXT)
        path = self.write("p.kova", stored)
        for name, source in (("BytesIO", lambda: self.standing_at_4(stored)),
                             ("file", lambda: self.standing_at_4(open(path, "rb")))):
            with self.subTest(name), source() as raw, vorn.open(raw) as f:
                self.assertEqual(len(f), len(TEXT))
                self.assertEqual(f[-6:], b"ACGTTT")
                self.assertEqual(f.read(), TEXT)
                if name == "BytesIO":  # pickles with where the archive starts
                    again = pickle.loads(pickle.dumps(f))
                    self.assertEqual(again.pread(0, len(TEXT)), TEXT)

    @staticmethod
    def standing_at_4(file):
        file = io.BytesIO(file) if isinstance(file, bytes) else file
        file.read(4)
        return file


if __name__ == "__main__":
    unittest.main()
