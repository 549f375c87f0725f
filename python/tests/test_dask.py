"""Dask: a folder of files compressed, and ranges of one archive read,
across the workers of a distributed.LocalCluster of processes (the calls
of docs/python.md's example), every result checked; and its paired
reads on Dask's process pool, run as the page has them."""
import importlib.util
import os
import random
import unittest

import vorn
from vorn_test_support import TempDir, drawn

MISSING = [name for name in ("dask", "distributed") if importlib.util.find_spec(name) is None]
NOT_INSTALLED = f"{' and '.join(MISSING)} not installed (Debian: python3-dask python3-distributed)"


@unittest.skipIf(MISSING, NOT_INSTALLED)
class OnALocalCluster(TempDir):
    @classmethod
    def setUpClass(cls):
        import distributed

        cls.cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                               dashboard_address=None)
        cls.client = distributed.Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def test_a_folder_compressed_on_the_workers(self):
        files = {f"{i}.txt": drawn(b"ACGT\n" if i % 2 else b"0123456789,\n", 50_000 + i, i)
                 for i in range(8)}
        paths = sorted(self.write(name, data) for name, data in files.items())
        archives = [path + ".kova" for path in paths]
        futures = self.client.map(vorn.compress_file, paths, archives, threads=1)
        self.assertEqual(self.client.gather(futures), [None] * len(paths))
        for path, archive in zip(paths, archives):
            with open(archive, "rb") as f:
                self.assertEqual(f.read(), vorn.compress(files[os.path.basename(path)]))
        pids = set(self.client.run(os.getpid).values())
        self.assertEqual(len(pids), 2)
        self.assertNotIn(os.getpid(), pids)

    def test_ranges_of_one_archive_on_the_workers(self):
        import dask

        data = drawn(bytes(range(60, 80)), 3_000_000, 4)
        path = self.write("big.kova", vorn.compress(data))
        rng = random.Random(6)
        offsets = [rng.randrange(len(data)) for _ in range(200)]
        with vorn.open(path) as f:
            # The archive file pickles to each worker as a reopening of it.
            pieces = self.client.gather(self.client.map(f.pread, offsets, [4096] * len(offsets)))
            self.assertEqual(pieces, [data[o:o + 4096] for o in offsets])
            lengths = dask.compute(*[dask.delayed(len)(f[o:o + 100_000]) for o in offsets[:4]])
            delayed = [dask.delayed(f.pread)(o, 100) for o in offsets[:20]]
            self.assertEqual(list(dask.compute(*delayed, scheduler=self.client)),
                             [data[o:o + 100] for o in offsets[:20]])
        self.assertEqual(list(lengths), [len(data[o:o + 100_000]) for o in offsets[:4]])


VELVET = "/usr/share/doc/velvet/tests"
FASTQ_KIND = os.environ.get("VORN_FASTQ_KIND") == "1"
README = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "python.md")


def readme_block(heading):
    """The first python block of docs/python.md after `heading`."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    after = text[text.index("\n" + heading + "\n"):]
    start = after.index("```python\n") + len("```python\n")
    return after[start:after.index("```\n", start)]


def plain_split(data):
    """(name, sequence) of each read by a plain split of the lines."""
    lines = data.split(b"\n")
    return [(lines[k][1:].decode().split(" ")[0], lines[k + 1].decode()) for k in range(0, len(lines) - 1, 4)]


@unittest.skipIf(MISSING, NOT_INSTALLED)
@unittest.skipUnless(FASTQ_KIND, "this build has no FASTQ kind (libhtscodecs)")
class PairedReads(TempDir):
    def setUp(self):
        super().setUp()
        import gzip
        self.files = {}
        for name in ("read1.fq", "read2.fq"):
            if not os.path.exists(os.path.join(VELVET, name + ".gz")):
                self.skipTest("velvet-tests is missing (Debian: velvet-tests)")
            with gzip.open(os.path.join(VELVET, name + ".gz")) as f:
                self.files[name] = f.read()
            self.write(name, self.files[name])

    def test_the_readmes_example_gives_each_chunks_mates(self):
        here = os.getcwd()
        os.chdir(self.dir)
        self.addCleanup(os.chdir, here)
        # A module name that no module has: the processes get its functions
        # by value.
        example = {"__name__": "readme_paired_reads"}
        exec(compile(readme_block("### Paired reads on Dask workers"), "docs/python.md", "exec"), example)
        r1, r2 = (plain_split(self.files[name]) for name in ("read1.fq", "read2.fq"))
        self.assertEqual(len(r1), 25000)
        self.assertEqual(len(r2), len(r1))
        results = example["results"]
        self.assertEqual(len(results), 5)
        for i, chunk in enumerate(results):
            a = i * 5000
            expected = [(n1, s1, n2, s2) for (n1, s1), (n2, s2) in zip(r1[a:a + 5000], r2[a:a + 5000])]
            self.assertEqual(chunk, expected, i)
            # Mates: the same name but for its /1 and /2.
            self.assertTrue(all(n1[:-1] == n2[:-1] for n1, _, n2, _ in chunk))

    def test_files_of_different_counts_are_no_pair(self):
        short = self.files["read2.fq"].split(b"\n")
        self.write("short2.fq", b"\n".join(short[:-5]) + b"\n")  # its last read left out
        vorn.compress_file(self.path("read1.fq"), self.path("read1.fq.kova"))
        vorn.compress_file(self.path("short2.fq"), self.path("short2.fq.kova"))
        with vorn.FastxFile(self.path("read1.fq.kova")) as r1, vorn.FastxFile(self.path("short2.fq.kova")) as r2:
            with self.assertRaises(ValueError) as raised:
                vorn.paired_chunks(r1, r2, 5000)
            self.assertEqual(str(raised.exception),
                             "%s holds 25000 reads and %s 24999: the files of a pair hold the same reads, "
                             "in the same order" % (r1.filename, r2.filename))
            with self.assertRaises(ValueError):
                vorn.paired_chunks(r1, r1, 0)
            # A chunk size that does not divide the count: the last chunk is
            # the rest.
            self.assertEqual([(len(a), len(b)) for a, b in vorn.paired_chunks(r1, r1, 10000)],
                             [(10000, 10000), (10000, 10000), (5000, 5000)])


if __name__ == "__main__":
    unittest.main()
