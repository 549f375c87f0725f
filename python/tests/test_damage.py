"""Damaged sequence archives through every Python reader and the C library:
every byte of a small archive of each layout flipped, every cut, appended
bytes and two archives spliced, each refused with vorn.Error (the library's
status) by decompress, restored_size, decompress_file, a vorn.open reader and
FastaFile, and by libvorn's vorn_decompress and vorn_decompress_file; the
earlier version's archives still read."""
import ctypes
import os
import unittest

import vorn
from vorn_test_support import TempDir, drawn

LIBRARY = os.environ.get("VORN_LIBRARY")
SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")

FASTA = (b">chr1 first\n" + b"".join(drawn(b"ACGT", 60, i) + b"\n" for i in range(4))
         + b">chr2\n" + drawn(b"ACGTNacgt", 150, 7) + b"\n")
DIGITS = drawn(b"0123456789abcdef", 700, 3)[:100] + b"\x80z\x80" + drawn(b"0123456789abcdef", 600, 4)


def damaged(archive, other):
    """(name, bytes) of every case: each byte flipped, cuts, appends, splices."""
    for i in range(len(archive)):
        flipped = bytearray(archive)
        flipped[i] ^= 0x01 if i % 2 == 0 else 0x80
        yield "flip %d" % i, bytes(flipped)
    for cut in range(0, len(archive), 3):
        yield "cut %d" % cut, archive[:cut]
    yield "append 1", archive + b"\0"
    yield "append garbage", archive + b"x" * 100
    half = len(archive) // 2
    yield "splice", archive[:half] + other[half:]


class Damage(TempDir):
    def readers(self, data, fasta):
        """Each reader as a function of the archive's bytes."""
        lib = ctypes.CDLL(LIBRARY) if LIBRARY else None

        def read_file(archive):
            vorn.decompress_file(self.write("d.kova", archive), self.path("d.out"))

        def reader(archive):
            with vorn.open(self.write("r.kova", archive)) as f:
                f.read()

        def fasta_file(archive):
            with vorn.FastaFile(self.write("f.kova", archive)) as f:
                for name in f.references:
                    f.fetch(name)

        def c_decompress(archive):
            dst = ctypes.create_string_buffer(len(data) + 1)
            size = ctypes.c_size_t(0)
            status = lib.vorn_decompress(archive, len(archive), dst, len(data) + 1, ctypes.byref(size))
            if status != 0 or dst.raw[:size.value] != data:
                raise vorn.Error("vorn_decompress: status %d" % status)

        def c_decompress_file(archive):
            status = lib.vorn_decompress_file(os.fsencode(self.write("c.kova", archive)),
                                              os.fsencode(self.path("c.out")))
            if status != 0:
                raise vorn.Error("vorn_decompress_file: status %d" % status)

        found = {"decompress": lambda a: vorn.decompress(a), "restored_size": lambda a: vorn.restored_size(a),
                 "decompress_file": read_file, "vorn.open": reader}
        if fasta:
            found["FastaFile"] = fasta_file
        if lib is not None:
            found["vorn_decompress"] = c_decompress
            found["vorn_decompress_file"] = c_decompress_file
        return found

    def check(self, data, other_data, fasta):
        archive, other = vorn.compress(data), vorn.compress(other_data)
        self.assertEqual(archive[:4], b"KOVS")
        self.assertEqual(vorn.decompress(archive), data)
        for name, read in self.readers(data, fasta).items():
            passed = []
            for case, bytes_ in damaged(archive, other):
                try:
                    read(bytes_)
                except vorn.Error:
                    continue
                passed.append(case)
            with self.subTest(name):
                self.assertEqual(passed, [], "%s passed damaged archives" % name)
            for leftover in ("d.out", "c.out"):
                self.assertFalse(os.path.exists(self.path(leftover)), "%s left %s" % (name, leftover))

    def test_lines_layout(self):
        self.check(FASTA, FASTA + b">chr3\nACGT\n", True)

    def test_raw_layout(self):
        self.check(DIGITS, DIGITS + b"0123", False)

    def test_the_earlier_version_still_reads(self):
        for name, original in (("lines", "v1-lines.fa"), ("raw", "v1-raw.txt")):
            with open(os.path.join(SOURCE, "tests", "fixtures", "sequence-v1-%s.kova" % name), "rb") as f:
                archive = f.read()
            with open(os.path.join(SOURCE, "tests", "fixtures", original), "rb") as f:
                data = f.read()
            self.assertEqual(vorn.decompress(archive), data)
            with vorn.open(self.write("v1.kova", archive)) as f:
                self.assertEqual(f.read(), data)


if __name__ == "__main__":
    unittest.main()
