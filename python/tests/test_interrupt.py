"""Ctrl-C during compress_file and decompress_file: a SIGINT sent from a
second thread at a point the test holds (a FIFO output drained to its
first bytes, or a FIFO input whose writer then stalls) ends the call with
KeyboardInterrupt, long before the work would have ended, with the output
as it was and nothing left beside it. The same for a long read of a
reader and a long FastaFile.fetch: the SIGINT comes once the process has
taken the first MiBs of the result, and the call ends before it has taken
half of the whole size."""
import faulthandler
import os
import random
import signal
import subprocess
import threading
import time
import unittest

import vorn
from vorn_test_support import TempDir

KOVA = os.environ.get("KOVA_PROGRAM")

FIRST_BYTES = 64 * 1024


def interrupt_main_thread():
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


class CtrlC(TempDir):
    def setUp(self):
        super().setUp()
        faulthandler.dump_traceback_later(120, exit=True)  # a call that never ends fails here
        self.addCleanup(faulthandler.cancel_dump_traceback_later)
        self.fifo = self.path("fifo")
        os.mkfifo(self.fifo)

    def interrupted_into_the_fifo(self, call):
        """Runs call() into the FIFO while a thread drains it: after the
        first bytes it sends SIGINT, then drains to the end. Returns the
        bytes that came out in all."""
        drained = []

        def drain():
            total = 0
            with open(self.fifo, "rb") as f:
                while total < FIRST_BYTES:
                    total += len(f.read(FIRST_BYTES - total) or b"")
                interrupt_main_thread()
                while piece := f.read(2**20):
                    total += len(piece)
            drained.append(total)

        drainer = threading.Thread(target=drain)
        drainer.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                call()
        finally:
            drainer.join()
        return drained[0]

    def test_compress_file_and_decompress_file_into_a_fifo(self):
        # 80 MiB of 4 values (threads from 64 MiB), and a width-1 archive
        # that restores 128 MiB (threads from 128 MiB).
        table = bytes(b"ACGT"[i % 4] for i in range(256))
        src = self.write("in", random.Random(1).randbytes(80 * 2**20).translate(table))
        archive = self.write("big.kova", b"KOVA\x01ab" + bytes(range(1, 256)) * (2**24 // 255))
        cases = [(vorn.compress_file, src, 20 * 2**20), (vorn.decompress_file, archive, 2**27)]
        for function, source, full in cases:
            for threads in (1, 4):
                with self.subTest(function.__name__, threads=threads):
                    drained = self.interrupted_into_the_fifo(
                        lambda: function(source, self.fifo, threads=threads))
                    # Stopped, not run to the end (with room for a loaded machine, where
                    # the drainer may run on for a while before the call sees the signal).
                    self.assertLess(drained, full // 2)
                    self.assertEqual(sorted(os.listdir(self.dir)), ["big.kova", "fifo", "in"])

    def test_a_restore_from_a_stalled_fifo(self):
        self.write("out", b"precious")
        archive = vorn.compress(random.Random(2).randbytes(2**20))
        returned = threading.Event()

        def feed_then_stall():
            with open(self.fifo, "wb") as f:
                f.write(archive[:len(archive) // 3])
                f.flush()
                interrupt_main_thread()
                returned.wait()  # the writer stalls until the call has returned

        feeder = threading.Thread(target=feed_then_stall)
        feeder.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                vorn.decompress_file(self.fifo, self.path("out"))
        finally:
            returned.set()
            feeder.join()
        self.assertEqual(self.read("out"), b"precious")
        self.assertEqual(sorted(os.listdir(self.dir)), ["fifo", "out"])

    def interrupted_once_it_has_grown(self, call, size):
        """Runs call() while a thread watches the process's resident memory:
        once it has grown by 16 MiB it sends SIGINT. Asserts that the call
        raised KeyboardInterrupt before the memory grew by half of `size`."""
        page = os.sysconf("SC_PAGE_SIZE")

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * page

        base = resident()
        grown = []
        done = threading.Event()

        def watch():
            sent = False
            most = 0
            while not done.is_set():
                most = max(most, resident() - base)
                if not sent and most >= 16 * 2**20:
                    interrupt_main_thread()
                    sent = True
                time.sleep(0.0005)
            grown.append(most)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                call()
        finally:
            done.set()
            watcher.join()
        self.assertGreaterEqual(grown[0], 16 * 2**20)  # the signal came during the call
        self.assertLess(grown[0], size // 2)

    def test_a_long_read_of_a_reader(self):
        # Width 1: 16 MiB of codes restore 128 MiB.
        size = 2**27
        codes = bytes(range(1, 256)) * (size // 8 // 255 + 1)
        archive = self.write("big.kova", b"KOVA\x01ab" + codes[:size // 8])
        with vorn.open(archive) as r:
            self.assertEqual(len(r), size)
            self.interrupted_once_it_has_grown(lambda: r.pread(0, len(r)), size)
            self.interrupted_once_it_has_grown(lambda: r[:], size)
            self.assertEqual(len(r.pread(size - 16, 100)), 16)  # and reads on

    @unittest.skipIf(KOVA is None, "KOVA_PROGRAM does not name the built kova (ctest sets it)")
    def test_a_long_fetch_of_a_fasta_file(self):
        size = 2**27  # bases of one record, on one line
        table = bytes(b"ACGT"[i % 4] for i in range(256))
        fa = self.path("long.fa")
        with open(fa, "wb") as f:
            f.write(b">long\n")
            f.write(random.Random(4).randbytes(size).translate(table))
            f.write(b"\n")
        subprocess.run([KOVA, fa], check=True)
        os.remove(fa)
        with vorn.FastaFile(fa + ".kova") as fasta:
            self.assertEqual(fasta.lengths, [size])
            self.interrupted_once_it_has_grown(lambda: fasta.fetch("long"), size)
            self.assertEqual(len(fasta.fetch("long", size - 10, size + 10)), 10)

    def test_a_handler_that_does_not_raise_lets_the_call_finish(self):
        data = random.Random(3).randbytes(3 * 2**20)
        archive = self.write("a.kova", vorn.compress(data))
        seen = []
        previous = signal.signal(signal.SIGUSR1, lambda number, frame: seen.append(number))
        self.addCleanup(signal.signal, signal.SIGUSR1, previous)
        got = []

        def drain():
            with open(self.fifo, "rb") as f:
                got.append(f.read(FIRST_BYTES))
                signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
                got.append(f.read())

        drainer = threading.Thread(target=drain)
        drainer.start()
        vorn.decompress_file(archive, self.fifo)
        drainer.join()
        self.assertEqual(b"".join(got), data)
        self.assertEqual(seen, [signal.SIGUSR1])


if __name__ == "__main__":
    unittest.main()
