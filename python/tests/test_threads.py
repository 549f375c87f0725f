"""Several threads through one reader, and in-memory calls on several
threads at once, every result checked; a close while others read."""
import random
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor

import vorn
from vorn_test_support import TempDir, drawn

THREADS = 8


class OneReaderManyThreads(TempDir):
    def setUp(self):
        super().setUp()
        self.data = drawn(b"0123456789\n", 400_000, 11) * 5
        self.archive = self.write("a.kova", vorn.compress(self.data))

    def test_threads_read_through_one_reader(self):
        def reads(seed):
            rng = random.Random(seed)
            buffer = bytearray(4096)
            wrong = 0
            for _ in range(400):
                start = rng.randrange(len(self.data))
                length = rng.randrange(1, 5000)
                if r[start:start + length] != self.data[start:start + length]:
                    wrong += 1
                got = r.preadinto(start, buffer)
                if buffer[:got] != self.data[start:start + got]:
                    wrong += 1
            return wrong

        with vorn.open(self.archive) as r:
            with ThreadPoolExecutor(THREADS) as pool:
                self.assertEqual(list(pool.map(reads, range(THREADS))), [0] * THREADS)

    def test_close_while_threads_read(self):
        # The close comes once every thread has read once, so that reads are
        # in progress: they finish with the right bytes, later ones raise
        # ValueError, and nothing else happens.
        r = vorn.open(self.archive)
        reading = [threading.Event() for _ in range(THREADS)]
        outcomes = [None] * THREADS

        def read_until_closed(i):
            rng = random.Random(i)
            try:
                while True:
                    start = rng.randrange(len(self.data) - 1_000_000)
                    if r[start:start + 1_000_000] != self.data[start:start + 1_000_000]:
                        outcomes[i] = "wrong bytes"
                        return
                    reading[i].set()
            except ValueError:
                outcomes[i] = "closed"
            finally:
                reading[i].set()

        workers = [threading.Thread(target=read_until_closed, args=(i,)) for i in range(THREADS)]
        for worker in workers:
            worker.start()
        for event in reading:
            event.wait()
        r.close()
        for worker in workers:
            worker.join()
        self.assertEqual(outcomes, ["closed"] * THREADS)
        self.assertTrue(r.closed)


class InMemoryOnThreads(unittest.TestCase):
    def test_compress_and_decompress_at_once(self):
        inputs = [drawn(bytes(range(2 ** (i % 8) + 1)), 200_000 + i, i) for i in range(THREADS)]

        def round_trip(data):
            archive = vorn.compress(data)
            return vorn.decompress(archive) == data and vorn.restored_size(archive) == len(data)

        with ThreadPoolExecutor(THREADS) as pool:
            self.assertEqual(list(pool.map(round_trip, inputs * 3)), [True] * (3 * THREADS))
