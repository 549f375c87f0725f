"""vorn.FastaFile and vorn.open over an fsspec URL (http:// from a real
ranged HTTP server on 127.0.0.1 that counts requests, file://) and over a
binary file object: the same regions and bytes as the local archive and
as pysam on the original FASTA file, the requests an open, a region and a
pass in windows cost, a server that ignores Range refused, and a URL FastaFile pickled."""
import importlib.util
import os
import pickle
import random
import shutil
import subprocess
import tempfile
import threading
import unittest

import vorn
from vorn_test_support import RangeServer

try:
    import pysam
except ImportError:
    pysam = None
try:
    import pandas
except ImportError:
    pandas = None

MISSING = [name for name in ("fsspec", "aiohttp") if importlib.util.find_spec(name) is None]
NO_FSSPEC = f"{' and '.join(MISSING)} not installed (Debian: python3-fsspec python3-aiohttp)"
KOVA = os.environ.get("KOVA_PROGRAM")
NO_KOVA = "KOVA_PROGRAM does not name the built kova (ctest sets it)"


def genome(seed):
    """A FASTA file of three records of 300 to 400 kb in lines of 60 (codes
    far past the open's first 64 KiB), with N runs (exceptions) and
    soft-masked runs (case runs) spread along each record."""
    rng = random.Random(seed)
    out = []
    for r in range(3):
        n = rng.randrange(300_000, 400_000)
        bases = bytearray(rng.choice(b"ACGT") for _ in range(n))
        for _ in range(40):
            at, length = rng.randrange(n), rng.randrange(1, 3000)
            bases[at:at + length] = bases[at:at + length].lower()
        for _ in range(20):
            at, length = rng.randrange(n), rng.randrange(1, 500)
            bases[at:at + length] = b"N" * len(bases[at:at + length])
        out.append(b">chr%d description\n" % (r + 1))
        out += [bytes(bases[i:i + 60]) + b"\n" for i in range(0, n, 60)]
    return b"".join(out)


def regions(fasta, count, seed):
    """`count` (name, start, end) drawn over the records, some past an end."""
    rng = random.Random(seed)
    drawn = []
    for _ in range(count):
        name = rng.choice(fasta.references)
        start = rng.randrange(fasta.get_reference_length(name))
        drawn.append((name, start, start + rng.randrange(1, 5000)))
    return drawn


@unittest.skipIf(MISSING, NO_FSSPEC)
@unittest.skipIf(KOVA is None, NO_KOVA)
class Remote(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vorn-python-test-")
        cls.fasta = os.path.join(cls.dir, "g.fa")
        with open(cls.fasta, "wb") as f:
            f.write(genome(30))
        subprocess.run([KOVA, "-kf", cls.fasta], check=True)
        cls.archive = cls.fasta + ".kova"
        with open(cls.archive, "rb") as f:
            cls.body = f.read()
        with open(cls.fasta, "rb") as f:
            cls.plain = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def server(self, ranged=True):
        server = RangeServer(self.body, ranged=ranged)
        self.addCleanup(server.stop)
        return server

    def sources(self):
        """(what, the argument) for each way to name the archive."""
        f = open(self.archive, "rb")
        self.addCleanup(f.close)
        return [("http", self.server().url), ("file://", "file://" + self.archive),
                ("file object", f)]

    def test_fasta_regions_as_the_local_file_and_pysam(self):
        with vorn.FastaFile(self.archive) as local:
            cases = regions(local, 30, 1) + [("chr2", 0, None), ("chr3", 5, 5)]
            expected = [local.fetch(*case) for case in cases]
            by_region = local.fetch(region="chr1:1000-2000")
            references, lengths = local.references, local.lengths
        if pysam is not None:
            with pysam.FastaFile(self.fasta) as oracle:
                self.assertEqual([oracle.fetch(*case) for case in cases], expected)
        for what, source in self.sources():
            with self.subTest(what), vorn.FastaFile(source) as remote:
                self.assertEqual((remote.references, remote.lengths), (references, lengths))
                self.assertEqual([remote.fetch(*case) for case in cases], expected)
                self.assertEqual(remote.fetch(region="chr1:1000-2000"), by_region)
                with self.assertRaises(KeyError):
                    remote.fetch("chr9", 0, 10)

    def test_open_reads_as_the_local_file(self):
        for what, source in self.sources():
            with self.subTest(what), vorn.open(source) as f:
                self.assertEqual(len(f), len(self.plain))
                for start in (0, 123_456, len(self.plain) - 100):
                    self.assertEqual(f[start:start + 5000], self.plain[start:start + 5000])
                self.assertEqual(f.readline(), self.plain[:self.plain.index(b"\n") + 1])

    def test_requests_of_an_open_and_of_a_region(self):
        for opener in (vorn.FastaFile, vorn.open):
            server = self.server()
            with self.subTest(opener.__name__), opener(server.url) as f:
                self.assertLessEqual(len(server.requests), 2, server.requests)  # HEAD, first 64 KiB
                read = f.fetch if opener is vorn.FastaFile else None
                with vorn.FastaFile(self.archive) as local:
                    cases = regions(local, 40, 2)
                    for i, (name, start, end) in enumerate(cases):
                        before = len(server.requests)
                        if read is not None:
                            self.assertEqual(read(name, start, end), local.fetch(name, start, end))
                        else:
                            self.assertEqual(f[start * 3:start * 3 + 5000],
                                             self.plain[start * 3:start * 3 + 5000])
                        if i > 0:  # after the first: the codes, at most one page of tables
                            self.assertLessEqual(len(server.requests) - before, 2,
                                                 server.requests[before:])
                # The tables are fetched once: most regions cost their codes alone.
                self.assertLess(len(server.requests), 2 + 2 + len(cases) * 5 // 4)
                self.assertLess(server.served, len(self.body))

    def test_a_pass_in_windows_reads_ahead(self):
        # Block by block, the pass would be a request per 16 KiB of bases.
        server = self.server()
        window = 100_000
        with vorn.FastaFile(self.archive) as local, vorn.FastaFile(server.url) as remote:
            opened = len(server.requests)
            windows = 0
            for name in local.references:
                for start in range(0, local.get_reference_length(name), window):
                    self.assertEqual(remote.fetch(name, start, start + window),
                                     local.fetch(name, start, start + window))
                    windows += 1
            self.assertLessEqual(len(server.requests) - opened, 2 * windows, server.requests)
            self.assertLess(server.served, 1.2 * len(self.body))

    def test_threads_share_the_cached_tables(self):
        server = self.server()
        with vorn.FastaFile(self.archive) as local, vorn.FastaFile(server.url) as remote:
            cases = regions(local, 64, 3)
            expected = [local.fetch(*case) for case in cases]
            got = [None] * len(cases)

            def work(k):
                for i in range(k, len(cases), 4):
                    got[i] = remote.fetch(*cases[i])

            threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(got, expected)

    def test_a_server_that_ignores_range_is_refused(self):
        server = self.server(ranged=False)
        for opener in (vorn.FastaFile, vorn.open):
            with self.subTest(opener.__name__):
                with self.assertRaisesRegex(
                        OSError, r"a\.kova: the server ignored the byte range asked \(bytes "
                        r"0-65535\) and sent \d+ bytes; reading an archive remotely needs a server "
                        r"that answers Range requests \(206 Partial Content\)"):
                    opener(server.url)

    def test_a_url_fasta_file_pickles_as_a_reopening(self):
        server = self.server()
        with vorn.FastaFile(server.url) as remote:
            remote.fetch("chr1", 10, 20)
            copy = pickle.loads(pickle.dumps(remote))
        with copy, vorn.FastaFile(self.archive) as local:
            self.assertEqual(copy.filename, server.url.encode())
            self.assertEqual(copy.references, local.references)
            self.assertEqual(copy.fetch("chr3", 5000, 9000), local.fetch("chr3", 5000, 9000))

    @unittest.skipIf(pandas is None, "pandas is not installed (Debian: python3-pandas)")
    def test_pandas_reads_a_url_through_vorn_open(self):
        # pandas reads http:// and file:// itself (storage_options become
        # headers), so the compression goes through vorn.open.
        csv = b"x,y\n" + b"".join(b"%d,%d\n" % (i, i % 7) for i in range(5000))
        path = os.path.join(self.dir, "t.csv")
        with open(path, "wb") as f:
            f.write(csv)
        subprocess.run([KOVA, "-kf", path], check=True)
        with open(path + ".kova", "rb") as f:
            server = RangeServer(f.read())
        self.addCleanup(server.stop)
        expected = pandas.read_csv(path)
        for url in (server.url, "file://" + path + ".kova"):
            with self.subTest(url), vorn.open(url) as f:
                pandas.testing.assert_frame_equal(pandas.read_csv(f), expected)


class Arguments(unittest.TestCase):
    def test_what_is_no_file(self):
        with self.assertRaisesRegex(TypeError, "filename must be a str, bytes or os.PathLike "
                                               "path, an fsspec URL or a binary file object"):
            vorn.FastaFile(3)


if __name__ == "__main__":
    unittest.main()
