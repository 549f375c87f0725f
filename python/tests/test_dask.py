"""Dask: a folder of files compressed, and ranges of one archive read,
across the workers of a distributed.LocalCluster of processes (the calls
of the README's example), every result checked."""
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


if __name__ == "__main__":
    unittest.main()
