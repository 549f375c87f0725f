"""Readers and archive files pickle as a reopening of their archive (at
the same position), across processes started with spawn; threads share one
reader's pread."""
import io
import multiprocessing
import operator
import pickle
import random
import unittest
from concurrent.futures import ThreadPoolExecutor

import vorn
from vorn_test_support import TempDir, drawn


class Pickling(TempDir):
    def setUp(self):
        super().setUp()
        self.data = drawn(b"ACGTN\n", 300_000, 8)
        self.archive = self.write("a.kova", vorn.compress(self.data))

    def test_in_process_at_the_position(self):
        with vorn.open(self.archive) as f:
            f.seek(12_345)
            f.read(10)
            copy = pickle.loads(pickle.dumps(f))
            self.assertEqual((copy.tell(), copy.read(5)), (12_355, self.data[12_355:12_360]))
            self.assertEqual(f.read(5), self.data[12_355:12_360])  # the original's own position
            self.assertIsInstance(f.reader, io.RawIOBase)  # the raw file under the buffer
            with vorn.open(self.archive) as g:
                g.reader.seek(77)
                reader = pickle.loads(pickle.dumps(g.reader))
            self.assertEqual((reader.tell(), reader[:7], reader.read(3)),
                             (77, self.data[:7], self.data[77:80]))
        with vorn.open(io.BytesIO(vorn.compress(self.data))) as f:  # a source that pickles
            self.assertEqual(pickle.loads(pickle.dumps(f))[-4:], self.data[-4:])
        with self.assertRaises(ValueError):
            pickle.dumps(f.reader)  # closed
        with vorn.open(self.path("w.kova"), "wb") as w, self.assertRaises(TypeError):
            pickle.dumps(w)

    def test_across_spawned_processes(self):
        offsets = list(range(0, len(self.data), 37_000))
        context = multiprocessing.get_context("spawn")
        with vorn.open(self.archive) as f, context.Pool(2) as pool:
            f.seek(1000)
            pieces = pool.starmap(f.reader.pread, [(o, 500) for o in offsets])
            self.assertEqual(pieces, [self.data[o:o + 500] for o in offsets])
            self.assertEqual(pool.map(operator.methodcaller("read", 9), [f, f]),
                             [self.data[1000:1009]] * 2)
            self.assertEqual(f.tell(), 1000)


class SixteenThreads(TempDir):
    def test_pread_on_16_threads(self):
        data = drawn(bytes(range(40, 57)), 2_000_000, 9)  # width 5
        with vorn.open(self.write("a.kova", vorn.compress(data))) as f:
            def reads(seed):
                rng = random.Random(seed)
                wrong = 0
                for _ in range(300):
                    start = rng.randrange(len(data))
                    length = rng.choice([1, 4096, rng.randrange(70_000)])
                    wrong += f.pread(start, length) != data[start:start + length]
                return wrong

            with ThreadPoolExecutor(16) as pool:
                self.assertEqual(list(pool.map(reads, range(16))), [0] * 16)


if __name__ == "__main__":
    unittest.main()
