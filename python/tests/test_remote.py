"""vorn.remote: the compression "kova" through fsspec.open and pandas'
storage_options, and archives read by byte range from the local and memory
filesystems and from a real HTTP server on 127.0.0.1 (started and stopped
here) that serves byte ranges and counts the bytes it sends."""
import gc
import importlib.util
import io
import pickle
import unittest

import vorn
from vorn_test_support import RangeServer, TempDir, drawn

MISSING = [name for name in ("fsspec", "aiohttp") if importlib.util.find_spec(name) is None]
if not MISSING:
    import fsspec

    import vorn.remote
try:
    import pandas
except ImportError:
    pandas = None

NO_FSSPEC = f"{' and '.join(MISSING)} not installed (Debian: python3-fsspec python3-aiohttp)"
CSV = ("x,y\n" + "".join(f"{i},{i % 7}\n" for i in range(20_000))).encode()


@unittest.skipIf(MISSING, NO_FSSPEC)
class EarlierName(unittest.TestCase):
    def test_vorn_fsspec_is_the_same_module(self):
        import vorn.fsspec

        self.assertIs(vorn.fsspec, vorn.remote)
        self.assertIs(vorn.fsspec.open_archive, vorn.remote.open_archive)


@unittest.skipIf(MISSING, NO_FSSPEC)
class Compression(TempDir):
    def test_fsspec_open_with_the_compression_kova(self):
        path = self.path("t.csv.kova")
        for compression in ("kova", "infer"):
            with fsspec.open(path, "wb", compression=compression) as f:
                f.write(CSV)
            self.assertEqual(self.read("t.csv.kova"), vorn.compress(CSV))
            with fsspec.open(path, "rt", compression=compression) as f:
                self.assertEqual(f.readline(), "x,y\n")
                self.assertEqual(f.read(), CSV.decode()[4:])
        with fsspec.open("memory://m/t.csv.kova", "wb", compression="kova") as f:
            f.write(CSV)
        with fsspec.open("memory://m/t.csv.kova", "rb", compression="kova") as f:
            self.assertEqual(f.read(), CSV)

    def test_a_block_left_by_an_exception_writes_nothing(self):
        # fsspec opens the target itself (empty) before the archive's
        # writer exists; the writer then adds no byte to it. Without the
        # exception the same blocks write the archive.
        urls = ["file://" + self.path("x.kova"), "memory://failed/x.kova"]
        for url in urls:
            for mode in ("wb", "wt"):
                with self.subTest(url, mode=mode):
                    with self.assertRaises(RuntimeError):
                        with fsspec.open(url, mode, compression="kova") as f:
                            f.write(b"PARTIAL" if mode == "wb" else "PARTIAL")
                            raise RuntimeError("stop")
                    with fsspec.open(url, "rb") as f:
                        self.assertEqual(f.read(), b"")
                    with self.assertRaises(RuntimeError):
                        with fsspec.open_files([url], mode, compression="kova") as files:
                            files[0].write(b"PARTIAL" if mode == "wb" else "PARTIAL")
                            raise RuntimeError("stop")
                    with fsspec.open(url, "rb") as f:
                        self.assertEqual(f.read(), b"")
                    # A writer opened without a with block and dropped unclosed
                    # (fsspec's own text file over it in "wt").
                    with self.assertWarnsRegex(ResourceWarning, "unclosed vorn archive writer"):
                        f = fsspec.open(url, mode, compression="kova").open()
                        f.write(b"PARTIAL" if mode == "wb" else "PARTIAL")
                        del f
                        gc.collect()
                    with fsspec.open(url, "rb") as f:
                        self.assertEqual(f.read(), b"")
                    with fsspec.open(url, mode, compression="kova") as f:
                        f.write(CSV if mode == "wb" else CSV.decode())
                    with fsspec.open(url, "rb") as f:
                        self.assertEqual(f.read(), vorn.compress(CSV))

    @unittest.skipIf(pandas is None, "pandas is not installed (Debian: python3-pandas)")
    def test_pandas_through_storage_options(self):
        # (pandas reads file:// and http:// URLs itself, through urllib.)
        expected = pandas.read_csv(io.BytesIO(CSV))
        with fsspec.open("memory://p/t.csv.kova", "wb") as f:
            f.write(vorn.compress(CSV))
        frame = pandas.read_csv("memory://p/t.csv.kova", storage_options={"compression": "kova"})
        pandas.testing.assert_frame_equal(frame, expected)
        expected.to_csv("memory://p/w.csv.kova", index=False, storage_options={"compression": "kova"})
        with fsspec.open("memory://p/w.csv.kova", "rb") as f:
            self.assertEqual(f.read(), vorn.compress(CSV))


@unittest.skipIf(MISSING, NO_FSSPEC)
class ByteRanges(TempDir):
    def setUp(self):
        super().setUp()
        self.data = drawn(b"ACGT", 4_000_000, 5)  # width 2: 4 codes a byte
        self.archive = vorn.compress(self.data, kind="plain")  # the byte counts are the plain kind's

    def check_reads(self, f):
        self.assertEqual(len(f), len(self.data))
        for start in (0, 1_234_567, len(self.data) - 100):
            self.assertEqual(f[start:start + 4096], self.data[start:start + 4096])
        f.seek(-10, io.SEEK_END)
        self.assertEqual(f.read(), self.data[-10:])
        self.assertEqual(f.pread(len(self.data) - 2, 50), self.data[-2:])

    def test_local_and_memory_filesystems(self):
        with open(self.path("a.kova"), "wb") as out:
            out.write(self.archive)
        fs = fsspec.filesystem("memory")
        fs.pipe("/r/a.kova", self.archive)
        for url in (self.path("a.kova"), "file://" + self.path("a.kova"), "memory://r/a.kova"):
            with self.subTest(url), vorn.remote.open_archive(url) as f:
                self.assertEqual(f.name, url)
                self.check_reads(f)
                copy = pickle.loads(pickle.dumps(f))  # for Dask: the filesystem pickles
                self.assertEqual(copy[77:99], self.data[77:99])
        with vorn.remote.open_archive("/r/a.kova", "rt", filesystem=fs) as t:
            self.assertEqual(t.read(5), self.data[:5].decode())
        with self.assertRaises(ValueError):
            vorn.remote.open_archive("memory://r/a.kova", "wb")
        with self.assertRaises(FileNotFoundError):
            vorn.remote.open_archive("memory://r/missing.kova")

    def test_http_slices_fetch_the_bytes_that_hold_them(self):
        server = RangeServer(self.archive)
        self.addCleanup(server.stop)
        with vorn.remote.open_archive(server.url) as f:
            opened = server.served  # the header with room for the longest list, the last byte
            self.assertLessEqual(opened, 5 + 256 + 1)
            for start, length in ((1_000_001, 4096), (3, 10), (3_999_000, 1000)):
                before = server.served
                self.assertEqual(f.pread(start, length), self.data[start:start + length])
                # 4 codes a byte, from the group of 8 that holds the start.
                self.assertLessEqual(server.served - before, length // 4 + 4)
            self.check_reads(f)
        self.assertLess(server.served, 20_000)
        self.assertTrue(all(method == "HEAD" or r is not None for method, r in server.requests))

    def test_the_compression_over_http(self):
        server = RangeServer(vorn.compress(CSV))
        self.addCleanup(server.stop)
        with fsspec.open(server.url, "rb", compression="kova") as f:
            self.assertEqual(f.read(), CSV)


if __name__ == "__main__":
    unittest.main()
