"""vorn.compress_file and vorn.decompress_file: the programs' files for
every thread count, their paths, and the programs' safety on failure."""
import errno
import os
import pathlib
import threading
import unittest

import vorn
from vorn_test_support import NO_PROGRAMS, VORN, VORNU, TempDir, drawn, every_width_inputs, run_program


class AgainstThePrograms(TempDir):
    @unittest.skipUnless(VORN and VORNU, NO_PROGRAMS)
    def test_files_are_the_programs_for_every_thread_count(self):
        for name, data in every_width_inputs():
            src = self.write("in", data)
            self.assertEqual(run_program(VORN, src, self.path("vorn.kova")), 0)
            self.assertEqual(run_program(VORNU, self.path("vorn.kova"), self.path("vornu.out")), 0)
            for threads in (0, 1, 4):
                with self.subTest(name, threads=threads):
                    vorn.compress_file(src, self.path("a.kova"), threads=threads, kind="plain")
                    self.assertEqual(self.read("a.kova"), self.read("vorn.kova"))
                    vorn.decompress_file(self.path("a.kova"), self.path("out"), threads)
                    self.assertEqual(self.read("out"), self.read("vornu.out"))


class Paths(TempDir):
    def test_str_bytes_and_path_like(self):
        data = drawn(b"0123456789\n", 20_000, 2)
        src = self.write("in", data)
        for kind in (str, os.fsencode, pathlib.Path):
            with self.subTest(kind):
                vorn.compress_file(kind(src), kind(self.path("a.kova")))
                vorn.decompress_file(src=kind(self.path("a.kova")), dst=kind(self.path("out")))
                self.assertEqual(self.read("a.kova"), vorn.compress(data))
                self.assertEqual(self.read("out"), data)

    def test_bad_arguments(self):
        src = self.write("in", b"abc")
        for threads, error in ((-1, ValueError), (2**40, OverflowError), ("2", TypeError),
                               (1.0, TypeError)):
            with self.subTest(threads):
                with self.assertRaises(error):
                    vorn.compress_file(src, self.path("a"), threads=threads)
        with self.assertRaises(TypeError):
            vorn.compress_file(src, 5)
        with self.assertRaises(ValueError):
            vorn.compress_file(src, self.path("a\0b"))
        self.assertFalse(os.path.exists(self.path("a")))


class Failures(TempDir):
    def assert_os_error(self, call, code, *paths):
        with self.assertRaises(OSError) as caught:
            call()
        self.assertEqual(caught.exception.errno, code)
        self.assertEqual((caught.exception.filename, caught.exception.filename2), paths)

    def test_os_errors_carry_errno_and_both_paths(self):
        src = self.write("in", b"ACGT")
        missing = self.path("missing")
        nowhere = self.path("no/such/folder/out")
        for function in (vorn.compress_file, vorn.decompress_file):
            with self.subTest(function.__name__):
                self.assert_os_error(lambda: function(missing, self.path("o")), errno.ENOENT,
                                     missing, self.path("o"))
                self.assert_os_error(lambda: function(src, src), errno.EINVAL, src, src)
                self.assertEqual(self.read("in"), b"ACGT")
                # kova's words for it, through another spelling of the path too.
                for dst in (src, self.path("./in")):
                    with self.assertRaises(OSError) as caught:
                        function(src, dst)
                    self.assertEqual(caught.exception.strerror, "is the input file")
                    self.assertNotIn("Invalid argument", str(caught.exception))
        vorn.compress_file(src, self.path("a.kova"))
        self.assert_os_error(lambda: vorn.decompress_file(self.path("a.kova"), nowhere),
                             errno.ENOENT, self.path("a.kova"), nowhere)

    def test_exclusive_keeps_an_existing_output(self):
        src = self.write("in", b"ACGT" * 100)
        archive = self.path("in.kova")
        vorn.compress_file(src, archive, exclusive=True)
        self.assertEqual(self.read("in.kova"), vorn.compress(b"ACGT" * 100))
        restored = self.path("out")
        vorn.decompress_file(archive, restored, exclusive=True)
        self.assertEqual(self.read("out"), b"ACGT" * 100)
        os.symlink("nowhere", self.path("dangling"))  # kept too, as os.open's O_EXCL keeps it

        def state():
            return {name: os.readlink(self.path(name)) if os.path.islink(self.path(name))
                    else self.read(name) for name in os.listdir(self.dir)}

        before = state()
        for function, source, dst in ((vorn.compress_file, src, archive),
                                      (vorn.decompress_file, archive, restored),
                                      (vorn.compress_file, src, self.path("dangling"))):
            with self.subTest(function.__name__, dst=dst):
                self.assert_os_error(lambda: function(source, dst, exclusive=True),
                                     errno.EEXIST, source, dst)
                self.assertEqual(state(), before)

    def test_a_pipe_is_refused_as_compress_files_input(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        os.close(write_end)
        pipe = f"/proc/self/fd/{read_end}"
        self.assert_os_error(lambda: vorn.compress_file(pipe, self.path("a")), errno.ESPIPE,
                             pipe, self.path("a"))

    def test_a_failed_restore_leaves_the_output_as_it_was(self):
        self.write("out", b"precious")
        cases = [("not", b"KOV", vorn.NotArchiveError),
                 ("damaged", b"KOVA\x02abc" + b"\x00" * 1000 + b"\xff", vorn.DamagedError)]
        for name, archive, error in cases:
            with self.subTest(name):
                src = self.write(name, archive)
                before = sorted(os.listdir(self.dir))
                with self.assertRaises(error):
                    vorn.decompress_file(src, self.path("out"))
                self.assertEqual(self.read("out"), b"precious")
                self.assertEqual(sorted(os.listdir(self.dir)), before)  # no temporary left


class ArchiveCutShort(TempDir):
    """An archive cut short while a threaded restore reads it: the restore
    writes into a FIFO that the test drains, and cuts the archive once the
    first MiB has come out, while the run is held on the FIFO."""

    def test_a_threaded_restore_says_that_the_archive_shrank(self):
        import faulthandler

        faulthandler.dump_traceback_later(120, exit=True)
        self.addCleanup(faulthandler.cancel_dump_traceback_later)
        # Width 1: 16 MiB of codes restore 128 MiB, where the threads start.
        codes = bytes(range(1, 256)) * (16 * 2**20 // 255 + 1)
        archive = self.write("big.kova", b"KOVA\x01ab" + codes[:16 * 2**20])
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        drained = []

        def drain():
            with open(fifo, "rb") as f:
                drained.append(len(f.read(2**20)))
                os.truncate(archive, 8 * 2**20)
                while f.read(2**20):
                    pass

        reader = threading.Thread(target=drain)
        reader.start()
        try:
            with self.assertRaises(vorn.Error) as caught:
                vorn.decompress_file(archive, fifo, threads=4)
        finally:
            reader.join()
        self.assertEqual(drained, [2**20])
        self.assertEqual(str(caught.exception), "archive changed (shrank) while it was read")
        self.assertEqual(caught.exception.status, "VORN_ERROR_CHANGED")
        self.assertEqual(caught.exception.filename, archive)


class WithoutTheGil(TempDir):
    """The file functions block on a FIFO until a Python thread opens its
    other end: that thread runs only if the call released the GIL (else the
    watchdog ends the test run)."""

    def setUp(self):
        super().setUp()
        import faulthandler

        faulthandler.dump_traceback_later(60, exit=True)
        self.addCleanup(faulthandler.cancel_dump_traceback_later)
        self.fifo = self.path("fifo")
        os.mkfifo(self.fifo)

    def test_decompress_file_from_a_fifo(self):
        data = drawn(b"ACGT", 100_000, 4)
        archive = vorn.compress(data)

        def feed():
            with open(self.fifo, "wb") as f:
                f.write(archive)

        writer = threading.Thread(target=feed)
        writer.start()
        vorn.decompress_file(self.fifo, self.path("out"))
        writer.join()
        self.assertEqual(self.read("out"), data)

    def test_compress_file_into_a_fifo(self):
        data = drawn(b"ACGT", 100_000, 4)
        src = self.write("in", data)
        got = []

        def drain():
            with open(self.fifo, "rb") as f:
                got.append(f.read())

        reader = threading.Thread(target=drain)
        reader.start()
        vorn.compress_file(src, self.fifo)
        reader.join()
        self.assertEqual(got, [vorn.compress(data)])
