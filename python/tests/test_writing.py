"""vorn.open's writing modes: the archive vorn.compress makes of the same
bytes, put in place only on close; "x" and an existing file; a with block
left by an exception; a writer dropped unclosed; a process killed while it
closes; file objects as the target."""
import gc
import io
import os
import re
import signal
import subprocess
import sys
import textwrap
import unittest

import vorn
from vorn_test_support import TempDir, drawn

DATA = drawn(b"0123456789\n", 200_000, 7)


class WritingModes(TempDir):
    def test_every_writing_mode_writes_what_compress_makes(self):
        text = DATA.decode("ascii")
        written = []
        for mode in ("w", "wb", "xb", "wt", "xt", "x"):
            with self.subTest(mode):
                path = self.path(f"{mode}.kova")
                with vorn.open(path, mode, threads=2) as f:
                    self.assertFalse(os.path.exists(path))  # only on close
                    f.write(text[:1000] if "t" in mode else DATA[:1000])
                    f.write(text[1000:] if "t" in mode else memoryview(DATA)[1000:])
                    self.assertFalse(os.path.exists(path))
                self.assertEqual(self.read(f"{mode}.kova"), vorn.compress(DATA))
                written.append(f"{mode}.kova")
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(written))  # nothing else

    def test_text_arguments_and_a_new_files_mode(self):
        path = self.path("t.kova")
        with vorn.open(path, "wt", encoding="utf-16", newline="\r\n") as f:
            f.write("é\nx")
        self.assertEqual(vorn.decompress(self.read("t.kova")), "é\r\nx".encode("utf-16"))
        umask = os.umask(0o022)
        os.umask(umask)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o666 & ~umask)
        with vorn.open(self.path("x.kova"), "xb") as f:
            f.write(b"abc")
        self.assertEqual(os.stat(self.path("x.kova")).st_mode & 0o777, 0o666 & ~umask)

    def test_w_replaces_and_x_refuses_an_existing_file(self):
        self.write("old.kova", b"precious")
        with vorn.open(self.path("old.kova"), "wb") as f:
            f.write(DATA)
        self.assertEqual(self.read("old.kova"), vorn.compress(DATA))
        self.write("old.kova", b"precious")
        for mode in ("xb", "xt", "x"):
            with self.assertRaises(FileExistsError) as caught:
                vorn.open(self.path("old.kova"), mode)
            self.assertEqual(caught.exception.filename, self.path("old.kova"))
        # A file that comes between open and close: refused when the
        # archive would take its place.
        f = vorn.open(self.path("late.kova"), "xb")
        f.write(DATA)
        self.write("late.kova", b"came first")
        with self.assertRaises(FileExistsError):
            f.close()
        self.assertTrue(f.closed)
        self.assertEqual(self.read("late.kova"), b"came first")
        self.assertEqual(self.read("old.kova"), b"precious")
        self.assertEqual(sorted(os.listdir(self.dir)), ["late.kova", "old.kova"])

    def test_an_exception_in_the_block_writes_nothing(self):
        self.write("kept.kova", b"precious")
        for mode in ("wb", "wt"):
            with self.assertRaises(KeyError):
                with vorn.open(self.path("kept.kova"), mode) as f:
                    f.write(b"new" if mode == "wb" else "new")
                    raise KeyError("stop")
            self.assertEqual(self.read("kept.kova"), b"precious")
        self.assertEqual(os.listdir(self.dir), ["kept.kova"])

    def test_a_writer_dropped_unclosed_writes_nothing(self):
        self.write("kept.kova", b"precious")
        path = self.path("kept.kova")

        def dropped(mode):
            f = vorn.open(path, mode)
            f.write(b"partial " if mode == "wb" else "partial ")
            del f

        def in_a_function_that_raises(mode):
            def make():
                f = vorn.open(path, mode)
                f.write(b"partial " if mode == "wb" else "partial ")
                raise RuntimeError("stop")
            with self.assertRaises(RuntimeError):
                make()

        for drop in (dropped, in_a_function_that_raises):
            for mode in ("wb", "wt"):
                with self.subTest(drop.__name__, mode=mode):
                    with self.assertWarnsRegex(ResourceWarning, "unclosed vorn archive writer"):
                        drop(mode)
                        gc.collect()
                    self.assertEqual(self.read("kept.kova"), b"precious")
                    self.assertEqual(os.listdir(self.dir), ["kept.kova"])
        # close() itself still writes, in a with block or not.
        f = vorn.open(path, "wb")
        f.write(DATA)
        f.close()
        self.assertEqual(self.read("kept.kova"), vorn.compress(DATA))

    def test_a_script_that_raises_before_close_leaves_the_archive(self):
        self.write("g.kova", b"precious")
        script = textwrap.dedent("""
            import vorn
            f = vorn.open("g.kova", "wb")
            f.write(b"partial ")
            raise RuntimeError("stop")
        """)
        run = subprocess.run([sys.executable, "-W", "always::ResourceWarning", "-c", script],
                             cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("RuntimeError: stop", run.stderr)
        self.assertIn("ResourceWarning: unclosed vorn archive writer", run.stderr)
        self.assertEqual(self.read("g.kova"), b"precious")
        self.assertEqual(os.listdir(self.dir), ["g.kova"])

    def test_killed_while_it_closes(self):
        # The child kills itself once its close is writing the archive's
        # new file: a descriptor on a file in the watched folder (or below
        # it) that is not the spool and holds bytes. A file object's
        # archive is made in $TMPDIR, the watched folder then.
        script = textwrap.dedent("""
            import io, os, signal, sys, threading, vorn
            folder = os.path.realpath(sys.argv[1])
            def files_in_the_folder():
                found = {}
                for fd in os.listdir("/proc/self/fd"):
                    try:
                        link = os.readlink(f"/proc/self/fd/{fd}")
                        size = os.stat(f"/proc/self/fd/{fd}").st_size
                    except OSError:
                        continue
                    if link.startswith(folder + "/"):
                        found[fd] = size
                return found
            target = os.path.join(folder, "a.kova") if sys.argv[3] == "path" else io.BytesIO()
            f = vorn.open(target, sys.argv[2])
            f.write(bytes(range(256)) * (2**20))
            f.flush()
            spool = set(files_in_the_folder())
            def kill_once_the_archive_is_written():
                while True:
                    if any(size > 0 for fd, size in files_in_the_folder().items() if fd not in spool):
                        os.kill(os.getpid(), signal.SIGKILL)
            threading.Thread(target=kill_once_the_archive_is_written, daemon=True).start()
            f.close()
        """)
        for mode in ("xb", "wb"):
            for target in ("path", "file object"):
                with self.subTest(mode, target=target):
                    environment = dict(os.environ, TMPDIR=self.dir) if target != "path" else None
                    run = subprocess.run([sys.executable, "-c", script, self.dir, mode, target],
                                         capture_output=True, text=True, env=environment)
                    self.assertEqual(run.returncode, -signal.SIGKILL, run.stderr)
                    # Nothing, or on a file system without unnamed files the
                    # hidden name the README says a killed process leaves.
                    left = os.listdir(self.dir)
                    self.assertTrue(left == [] or (len(left) == 1 and re.fullmatch(
                        r"\.a\.kova\.[A-Za-z0-9]{12}", left[0])), left)
                    for name in left:
                        os.remove(self.path(name))

    def test_refused_at_open(self):
        cases = [(self.dir, IsADirectoryError), (self.path("no/folder/a.kova"), FileNotFoundError)]
        for path, error in cases:
            with self.assertRaises(error):
                vorn.open(path, "wb")

    def test_a_file_object_as_the_target(self):
        target = io.BytesIO()
        with vorn.open(target, "wb") as f:
            f.write(DATA)
            self.assertEqual(target.getvalue(), b"")
            with self.assertRaises(io.UnsupportedOperation):
                f.fileno()
        self.assertEqual(target.getvalue(), vorn.compress(DATA))
        self.assertFalse(target.closed)  # the caller's to close
        with self.assertRaises(TypeError):
            vorn.open(object(), "wb")


if __name__ == "__main__":
    unittest.main()
