"""The archive kinds across the front ends: for each kind, kova, libvorn
(its C functions, through ctypes) and the Python package write the same
bytes, and every reader of each restores every kind; the sequence kind's
lines layout refused alike by all for a file it can't hold; the status
names from the library; the README's flow from compress_file to FastaFile."""
import ctypes
import io
import os
import subprocess
import unittest

import vorn
from vorn_test_support import TempDir, drawn

KOVA = os.environ.get("KOVA_PROGRAM")
LIBRARY = os.environ.get("VORN_LIBRARY")
NO_FRONT_ENDS = "KOVA_PROGRAM and VORN_LIBRARY do not name the built kova and libvorn (ctest sets them)"

# vorn_kind's values and kova's options for each kind.
KINDS = {"plain": (0, ["--plain"]), "sequence": (1, ["--sequence"]), "auto": (2, [])}
DST_TOO_SMALL = 3
NOT_SEQUENCE = 9

FASTA = (b">chr1 first\n" + b"".join(drawn(b"ACGT", 60, i) + b"\n" for i in range(40))
         + b">chr2\n" + drawn(b"ACGTNacgt", 1000, 99) + b"\n")
INPUTS = [
    ("fasta", FASTA),
    ("fasta, CR LF", FASTA.replace(b"\n", b"\r\n")),
    ("digits", drawn(b"0123456789\n", 5000, 2)),
    ("text", b"The archive kinds meet.\n" * 50),
    ("binary", bytes(range(256)) * 8),
    ("one byte", b"x"),
    ("empty", b""),
]
FASTQ = b"".join(b"@read%d/1 lane=%d\n" % (i, i % 3) + drawn(b"ACGTN", 40 + i % 7, i) + b"\n+\n"
                 + drawn(bytes(range(35, 75)), 40 + i % 7, i + 500) + b"\n" for i in range(300))
# Inputs that `auto` writes as the FASTQ kind (plain four-line FASTQ),
# where the build has it (else as the sequence kind).
FASTQ_KIND = os.environ.get("VORN_FASTQ_KIND") == "1"
FASTQ_INPUTS = {"fastq", "fastq, CR LF", "fastq, no last line end"} if FASTQ_KIND else set()
INPUTS += [
    ("fastq", FASTQ),
    ("fastq, CR LF", FASTQ.replace(b"\n", b"\r\n")),
    ("fastq, no last line end", FASTQ[:-1]),
    ("fastq, a stray line", FASTQ + b"stray\n"),
]
MIXED = b">a\nACGT\r\nACGT\n"  # lines that end both in LF and in CR LF


def library():
    lib = ctypes.CDLL(LIBRARY)
    size_p = ctypes.POINTER(ctypes.c_size_t)
    lib.vorn_compress_kind.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                                       size_p, ctypes.c_int]
    lib.vorn_compress_file_kind.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint, ctypes.c_int]
    lib.vorn_decompress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, size_p]
    lib.vorn_restored_size.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint64)]
    lib.vorn_decompress_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.vorn_decompress_file_threads.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint]
    lib.vorn_status_name.restype = ctypes.c_char_p
    return lib


def c_compress(lib, data, kind):
    """vorn_compress_kind: a first call for the size, a second for the bytes."""
    size = ctypes.c_size_t(0)
    status = lib.vorn_compress_kind(data, len(data), None, 0, ctypes.byref(size), kind)
    if status != DST_TOO_SMALL:
        return status, None
    dst = ctypes.create_string_buffer(max(size.value, 1))
    status = lib.vorn_compress_kind(data, len(data), dst, size.value, ctypes.byref(size), kind)
    return status, dst.raw[:size.value]


def c_decompress(lib, archive):
    restored = ctypes.c_uint64(0)
    status = lib.vorn_restored_size(archive, len(archive), ctypes.byref(restored))
    if status != 0:
        return status, None
    dst = ctypes.create_string_buffer(max(restored.value, 1))
    size = ctypes.c_size_t(0)
    status = lib.vorn_decompress(archive, len(archive), dst, restored.value, ctypes.byref(size))
    return status, dst.raw[:size.value]


@unittest.skipUnless(KOVA and LIBRARY, NO_FRONT_ENDS)
class KindTable(TempDir):
    def kova(self, *args, stdin=None):
        return subprocess.run([KOVA, *args], cwd=self.dir, input=stdin, capture_output=True)

    def written(self, lib, data, kind):
        """The archives of `data` of `kind` by every writer, by name."""
        number, options = KINDS[kind]
        src = self.write("in", data)
        archives = {}
        self.assertEqual(lib.vorn_compress_file_kind(os.fsencode(src), os.fsencode(self.path("c.kova")), 0,
                                                     number), 0)
        archives["vorn_compress_file_kind"] = self.read("c.kova")
        status, archives["vorn_compress_kind"] = c_compress(lib, data, number)
        self.assertEqual(status, 0)
        archives["vorn.compress"] = vorn.compress(data, kind=kind)
        for threads in (1, 4):
            vorn.compress_file(src, self.path("p.kova"), threads=threads, kind=kind)
            archives[f"vorn.compress_file threads={threads}"] = self.read("p.kova")
        with vorn.open(self.path("w.kova"), "wb", kind=kind) as f:
            f.write(data)
        archives["vorn.open wb"] = self.read("w.kova")
        file = self.kova(*options, "-c", "in")
        self.assertEqual(file.returncode, 0, file.stderr)
        archives["kova -c"] = file.stdout
        piped = self.kova(*options, stdin=data)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        archives["kova < pipe"] = piped.stdout
        return archives

    def test_every_writer_gives_the_same_archive_and_every_reader_restores_it(self):
        lib = library()
        for name, data in INPUTS:
            for kind in KINDS:
                with self.subTest(name, kind=kind):
                    archives = self.written(lib, data, kind)
                    archive = archives["vorn.compress"]
                    for writer, made in archives.items():
                        self.assertEqual(made, archive, writer)
                    magic = (b"KOVA" if kind == "plain" else
                             b"KOVQ" if kind == "auto" and name in FASTQ_INPUTS else b"KOVS")
                    self.assertEqual(archive[:4], magic)
                    self.check_readers(lib, archive, data)

    def check_readers(self, lib, archive, data):
        path = self.write("a.kova", archive)
        self.assertEqual(vorn.decompress(archive), data)
        self.assertEqual(vorn.restored_size(archive), len(data))
        for threads in (1, 4):
            vorn.decompress_file(path, self.path("py.out"), threads)
            self.assertEqual(self.read("py.out"), data)
            self.assertEqual(lib.vorn_decompress_file_threads(os.fsencode(path), os.fsencode(self.path("c.out")),
                                                              threads), 0)
            self.assertEqual(self.read("c.out"), data)
        self.assertEqual(c_decompress(lib, archive), (0, data))
        with vorn.open(path) as f:
            self.assertEqual(f.read(), data)
        with vorn.open(io.BytesIO(archive)) as f:
            self.assertEqual(f.read(), data)
        for args, stdin in ((["-dc", "a.kova"], None), (["-d"], archive)):
            restored = self.kova(*args, stdin=stdin)
            self.assertEqual((restored.returncode, restored.stdout, restored.stderr), (0, data, b""), args)
        tested = self.kova("-t", "a.kova")
        self.assertEqual((tested.returncode, tested.stdout, tested.stderr), (0, b"", b""))
        listed = self.kova("-l", "a.kova")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(f" {len(archive)} ".encode(), listed.stdout)

    def test_the_lines_layout_holds_mixed_line_ends_alike(self):
        lib = library()
        src = self.write("mixed", MIXED)
        self.assertEqual(lib.vorn_compress_file_kind(os.fsencode(src), os.fsencode(self.path("c.kova")), 0, 1), 0)
        status, from_memory = c_compress(lib, MIXED, 1)
        self.assertEqual(status, 0)
        archive = vorn.compress(MIXED, kind="sequence")
        self.assertEqual(self.read("c.kova"), archive)
        self.assertEqual(from_memory, archive)
        self.assertEqual(vorn.compress(MIXED), archive)  # auto: the lines layout too
        self.assertEqual(vorn.decompress(archive), MIXED)
        with vorn.FastaFile(self.write("m.kova", archive)) as fasta:
            self.assertEqual(list(fasta.references), ["a"])
            self.assertEqual(fasta.fetch("a"), "ACGTACGT")

    def test_a_kind_that_is_none_is_refused(self):
        lib = library()
        src = self.write("in", b"abc")
        self.assertEqual(lib.vorn_compress_file_kind(os.fsencode(src), os.fsencode(self.path("c.kova")), 0, 3),
                         8)  # VORN_ERROR_ARGUMENT
        self.assertEqual(c_compress(lib, b"abc", -1), (8, None))
        for call in (lambda kind: vorn.compress(b"abc", kind=kind),
                     lambda kind: vorn.compress_file(src, self.path("p.kova"), kind=kind),
                     lambda kind: vorn.open(self.path("w.kova"), "wb", kind=kind)):
            with self.assertRaises(ValueError):
                call("gzip")
            with self.assertRaises(TypeError):
                call(1)
        self.assertEqual(sorted(os.listdir(self.dir)), ["in"])


class StatusNames(unittest.TestCase):
    def test_every_status_has_the_libraries_name(self):
        names = ["VORN_OK", "VORN_ERROR_NOT_ARCHIVE", "VORN_ERROR_DAMAGED", "VORN_ERROR_DST_TOO_SMALL",
                 "VORN_ERROR_RANGE", "VORN_ERROR_IO", "VORN_ERROR_CHANGED", "VORN_ERROR_NO_MEMORY",
                 "VORN_ERROR_ARGUMENT", "VORN_ERROR_NOT_SEQUENCE", "VORN_ERROR_NO_RECORD", "VORN_ERROR_REGION"]
        texts = {9: "not a sequence archive with records samtools faidx would index",
                 10: "no record of that name", 11: "not a region"}
        for number, name in enumerate(names):
            if name in ("VORN_OK", "VORN_ERROR_IO", "VORN_ERROR_NO_MEMORY"):
                continue  # no vorn.Error: success, OSError, MemoryError
            with self.subTest(name):
                with self.assertRaises(vorn.Error) as caught:
                    vorn._vorn._raise_status(number, 0)
                self.assertEqual(caught.exception.status, name)
                if number in texts:
                    self.assertEqual(str(caught.exception), texts[number])
        with self.assertRaises(vorn.Error) as caught:
            vorn._vorn._raise_status(12, 0)
        self.assertEqual(caught.exception.status, "vorn_status 12")


class ReadmeFlow(TempDir):
    def test_compress_file_then_fasta_file_as_the_readme_has_them(self):
        chr2 = drawn(b"ACGT", 3000, 7)
        genome = (b">chr1\n" + b"".join(drawn(b"ACGT", 60, i) + b"\n" for i in range(50)) + b">chr2\n"
                  + b"".join(chr2[i:i + 60] + b"\n" for i in range(0, len(chr2), 60)))
        self.write("genome.fa", genome)
        os.chdir(self.dir)
        self.addCleanup(os.chdir, os.path.dirname(os.path.abspath(__file__)))
        vorn.compress_file("genome.fa", "genome.fa.kova")
        with vorn.FastaFile("genome.fa.kova") as fasta:
            self.assertEqual((fasta.references, fasta.lengths), (["chr1", "chr2"], [3000, 3000]))
            self.assertEqual(fasta.fetch("chr2", 999, 2000), chr2[999:2000].decode())
            self.assertEqual(fasta.fetch(region="chr2:1000-2000"), chr2[999:2000].decode())


if __name__ == "__main__":
    unittest.main()
