"""vorn.FastxFile against pysam.FastxFile on the original FASTQ files
(Debian's python3-pysam, where the interpreter has it): every entry's name,
comment, sequence, quality and quality array; records by number and slices
against a plain split of the file; slices that pickle; damaged and other
archives refused."""
import os
import pickle
import unittest

import vorn
from vorn_test_support import TempDir, drawn

try:
    import pysam
except ImportError:
    pysam = None

NO_PYSAM = "pysam is not installed for this interpreter (Debian: python3-pysam)"
NO_FASTQ = "this build has no FASTQ kind (libhtscodecs)"
FASTQ_KIND = os.environ.get("VORN_FASTQ_KIND") == "1"
VELVET = "/usr/share/doc/velvet/tests/read1.fq.gz"


def reads(count, end=b"\n"):
    """Reads with and without comments, an empty one (the sixth), phred+33
    qualities."""
    out = b""
    for i in range(count):
        header = b"@r%d" % i + (b" lane:%d extra" % (i % 3) if i % 2 else b"")
        n = 0 if i == 5 else 20 + i % 60
        out += (header + end + drawn(b"ACGTN", n, i) + end + b"+" + end + drawn(bytes(range(33, 74)), n, i + 9)
                + end)
    return out


def split(data):
    """(name, comment, sequence, quality) of each record by a plain split."""
    lines = data.replace(b"\r\n", b"\n").split(b"\n")
    out = []
    for k in range(0, len(lines) - 1, 4):
        name, _, comment = lines[k][1:].decode().partition(" ")
        out.append((name, comment or None, lines[k + 1].decode(), lines[k + 3].decode() or None))
    return out


def fields(entry):
    return (entry.name, entry.comment, entry.sequence, entry.quality)


@unittest.skipUnless(FASTQ_KIND, NO_FASTQ)
class FastxFileTest(TempDir):
    def archive(self, name, data):
        self.write(name, data)
        vorn.compress_file(self.path(name), self.path(name + ".kova"))
        self.assertEqual(self.read(name + ".kova")[:4], b"KOVQ")
        return self.path(name + ".kova")

    def test_entries_numbers_and_slices_against_a_plain_split(self):
        for name, data in (("lf.fq", reads(700)), ("crlf.fq", reads(50, b"\r\n"))):
            with self.subTest(name):
                expected = split(data)
                with vorn.FastxFile(self.archive(name, data)) as f:
                    self.assertEqual(len(f), len(expected))
                    self.assertEqual([fields(e) for e in f], expected)
                    for i in (0, 5, 1, len(expected) - 1, -1, -len(expected)):
                        self.assertEqual(fields(f[i]), expected[i], i)
                    for key in (slice(10, 20), slice(None, 3), slice(-4, None), slice(1, 30, 7), slice(8, 2)):
                        chunk = f[key]
                        self.assertEqual([fields(e) for e in chunk], expected[key], key)
                        self.assertEqual(len(chunk), len(expected[key]))
                        again = pickle.loads(pickle.dumps(chunk))
                        self.assertEqual([fields(e) for e in again], expected[key], key)
                        again.close()
                    for i in (len(expected), -len(expected) - 1):
                        with self.assertRaises(IndexError):
                            f[i]
                    self.assertIsNone(f[5].get_quality_array())  # an empty read, as pysam has it
                    self.assertEqual(list(f[1].get_quality_array()), [ord(c) - 33 for c in expected[1][3]])

    @unittest.skipIf(pysam is None, NO_PYSAM)
    def test_entries_are_pysams(self):
        import gzip
        data = reads(300)
        if os.path.exists(VELVET):
            with gzip.open(VELVET) as real:
                data += b"".join(real.readlines()[:4000])
        path = self.archive("r.fq", data)
        with pysam.FastxFile(self.path("r.fq")) as theirs, vorn.FastxFile(path) as ours:
            expected = [(fields(e), e.get_quality_array(), str(e)) for e in theirs]
            got = [(fields(e), e.get_quality_array(), str(e)) for e in ours]
        self.assertEqual(got, expected)

    def test_damaged_and_other_archives_are_refused(self):
        path = self.archive("r.fq", reads(400))
        archive = self.read("r.fq.kova")
        # The head, the block table, a block's data (a record's reads check
        # those; the tail's whole-file check is a restore's).
        for at in (40, 140, len(archive) // 2):
            damaged = bytearray(archive)
            damaged[at] ^= 0x40
            self.write("d.kova", bytes(damaged))
            with self.subTest(at=at), self.assertRaises(vorn.DamagedError):
                with vorn.FastxFile(self.path("d.kova")) as f:
                    list(f)
        self.write("s.kova", vorn.compress(b">a\nACGT\n"))
        with self.assertRaises(vorn.NotArchiveError):
            vorn.FastxFile(self.path("s.kova"))
        with self.assertRaises(FileNotFoundError):
            vorn.FastxFile(self.path("none"))
        f = vorn.FastxFile(path)
        f.close()
        with self.assertRaises(ValueError):
            list(f)


if __name__ == "__main__":
    unittest.main()
