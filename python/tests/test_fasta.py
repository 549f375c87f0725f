"""vorn.FastaFile against pysam.FastaFile on the original FASTA files
(Debian's python3-pysam, where the interpreter has it): names, lengths,
fetches by coordinates and by region, and the errors, for generated shapes;
and on its own, the same calls on a small file whose answers are known."""
import importlib.util
import io
import os
import random
import shutil
import subprocess
import threading
import unittest

import vorn
from vorn_test_support import RangeServer, TempDir

try:
    import pysam
except ImportError:  # the comparisons are skipped with this reason
    pysam = None

NO_PYSAM = "pysam is not installed for this interpreter (Debian: python3-pysam)"
KOVA = os.environ.get("KOVA_PROGRAM")
NO_KOVA = "KOVA_PROGRAM does not name the built kova (ctest sets it)"

def fasta(seed, records=4, crlf=False, final_newline=True, blank_lines=False):
    """A FASTA file of `records` records: lines of 50 to 80, a short last
    line, N runs at the ends and inside, soft-masked runs, rare letters,
    names with ':' and '*', descriptions."""
    rng = random.Random(seed)
    eol = "\r\n" if crlf else "\n"
    names = ["chr1", "chr:2", "seq*3", "scaffold_4", "x"]
    out = []
    for r in range(records):
        name = names[r % len(names)] + (str(r) if r >= len(names) else "")
        out.append(">" + name + (" some description" if r % 2 == 0 else "") + eol)
        n = rng.randrange(0, 1500)
        bases = [rng.choice("ACGT") for _ in range(n)]
        for _ in range(2):
            at, length = rng.randrange(n + 1), rng.randrange(1, 60)
            bases[at:at + length] = "N" * len(bases[at:at + length])
        for _ in range(n // 200):
            bases[rng.randrange(n)] = rng.choice("RYKMSW")
        for _ in range(1 + n // 150):
            at, length = rng.randrange(n + 1), rng.randrange(1, 80)
            bases[at:at + length] = [b.lower() for b in bases[at:at + length]]
        text = "".join(bases)
        width = rng.randrange(50, 81)
        out += [text[i:i + width] + eol for i in range(0, n, width)]
        if blank_lines:
            out.append(eol)
    data = "".join(out).encode()
    return data if final_newline else data[: -len(eol)]


class FastaTest(TempDir):
    def archive(self, data, name="in.fa"):
        """The FASTA file `data` and its sequence archive (written by kova)."""
        if KOVA is None:
            self.skipTest(NO_KOVA)
        path = self.write(name, data)
        subprocess.run([KOVA, "-kf", path], check=True)
        with open(path + ".kova", "rb") as f:
            self.assertEqual(f.read(4), b"KOVS")
        return path, path + ".kova"


class KnownAnswers(FastaTest):
    def test_names_lengths_and_fetches(self):
        _, archive = self.archive(
            b">chr1 desc\n" + b"ACGTACGTAC\n" * 300 + b"acg\n>chr:2\n" + b"AAAACC\n" * 100, "s.fa"
        )
        with vorn.FastaFile(archive) as f:
            self.assertEqual(f.references, ["chr1", "chr:2"])
            self.assertEqual(f.lengths, [3003, 600])
            self.assertEqual(f.nreferences, 2)
            self.assertEqual(len(f), 2)
            self.assertIn("chr:2", f)
            self.assertEqual(f.get_reference_length("chr1"), 3003)
            self.assertEqual(f.fetch("chr1", 8, 13), "ACACG")
            self.assertEqual(f.fetch("chr1", 2998), "ACacg")
            self.assertEqual(f.fetch(region="chr1:9-13"), "ACACG")
            self.assertEqual(f.fetch("chr:2", 4, 8), "CCAA")
            self.assertEqual(f["chr:2"][:6], "AAAACC")
            self.assertEqual(f.fetch("chr1", 5000, 6000), "")
            with self.assertRaises(KeyError):
                f.fetch("nope")
            with self.assertRaises(KeyError):
                f.get_reference_length("nope")
            with self.assertRaises(ValueError):
                f.fetch("chr1", 5, 3)
            with self.assertRaises(ValueError):
                f.fetch("chr1", -1, 3)
            with self.assertRaises(ValueError):
                f.fetch()
        self.assertTrue(f.closed)
        with self.assertRaises(ValueError):
            f.fetch("chr1")

    def test_open_reads_a_sequence_archive_by_range(self):
        data = fasta(3, records=3)
        _, archive = self.archive(data, "r.fa")
        with vorn.open(archive) as r:
            self.assertEqual(len(r), len(data))
            self.assertEqual(r[:], data)
            rng = random.Random(3)
            for _ in range(50):
                a = rng.randrange(len(data) + 1)
                b = rng.randrange(a, len(data) + 1)
                self.assertEqual(r[a:b], data[a:b])

    def test_open_reads_a_sequence_archive_from_a_file_object_as_from_its_path(self):
        for seed, shape in enumerate([{}, {"crlf": True}, {"final_newline": False},
                                      {"blank_lines": True}]):
            data = fasta(seed, records=3, **shape)
            _, archive = self.archive(data, f"o{seed}.fa")
            with open(archive, "rb") as f:
                stored = f.read()
            for source in ("file", "BytesIO"):
                with self.subTest(shape=shape, source=source):
                    with (open(archive, "rb") if source == "file"
                          else io.BytesIO(stored)) as raw, vorn.open(raw) as r:
                        self.assertEqual(r.read(), data)
                        rng = random.Random(seed)
                        for _ in range(20):
                            a = rng.randrange(len(data) + 1)
                            b = rng.randrange(a, len(data) + 1)
                            self.assertEqual(r[a:b], data[a:b])
        # A cut archive: the error its path gives.
        cut = stored[: len(stored) // 2]
        with self.assertRaises(vorn.Error) as by_path:
            vorn.open(self.write("cut.kova", cut))
        with self.assertRaises(type(by_path.exception)):
            vorn.open(io.BytesIO(cut))

    def test_plain_archives_and_other_files_are_refused(self):
        plain = self.write("p.kova", vorn.compress(b"ACGT" * 100))
        with self.assertRaises(vorn.Error):
            vorn.FastaFile(plain)
        with self.assertRaises(vorn.NotArchiveError):
            vorn.FastaFile(self.write("junk", b"junk and more"))
        with self.assertRaises(FileNotFoundError):
            vorn.FastaFile(self.path("missing"))

    def test_an_archive_cut_after_open_says_that_it_shrank(self):
        # Larger than a file object's buffer, which would hold it whole.
        data = fasta(9, records=60)
        path, archive = self.archive(data)
        with open(archive, "rb") as f:
            stored = f.read()
        opened = {"path": lambda: vorn.open(archive),
                  "file object": lambda: vorn.open(open(archive, "rb")),
                  "FastaFile": lambda: vorn.FastaFile(archive)}
        for name, opener in opened.items():
            with self.subTest(name), opener() as r:
                os.truncate(archive, len(stored) // 2)
                with self.assertRaises(vorn.Error) as caught:
                    r.fetch(r.references[-1]) if name == "FastaFile" else r[:]
                self.assertEqual(str(caught.exception), "archive changed (shrank) while it was read")
                self.assertEqual(caught.exception.status, "VORN_ERROR_CHANGED")
                self.assertEqual(caught.exception.filename, archive)
            self.write(os.path.basename(archive), stored)

    def test_threads_share_one_file(self):
        path, archive = self.archive(fasta(7, records=6))
        with vorn.FastaFile(archive) as f:
            expected = [f.fetch(name) for name in f.references]
            results = [None] * 8

            def work(i):
                results[i] = [f.fetch(name) for name in f.references]

            threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(results, [expected] * 8)

    def test_close_while_other_threads_fetch(self):
        # Threads fetch without pause (the GIL released in each fetch) until
        # the file is closed under them: every fetch gives the bases or
        # ValueError, never another error, a crash or other bytes.
        rng = random.Random(11)
        bases = "".join(rng.choice("ACGT") for _ in range(600_000))
        data = (">big\n" + "".join(bases[i:i + 60] + "\n" for i in range(0, len(bases), 60))).encode()
        _, archive = self.archive(data, "close.fa")
        for _ in range(20):
            f = vorn.FastaFile(archive)
            fetching = [threading.Event() for _ in range(4)]
            outcomes = [[] for _ in fetching]

            def work(i):
                while True:
                    try:
                        outcomes[i].append(f.fetch("big") == bases)
                    except ValueError:
                        return
                    except BaseException as error:  # the fault this test looks for
                        outcomes[i].append(repr(error))
                        return
                    fetching[i].set()

            threads = [threading.Thread(target=work, args=(i,)) for i in range(len(fetching))]
            for thread in threads:
                thread.start()
            for event in fetching:
                event.wait()
            f.close()
            for thread in threads:
                thread.join()
            for outcome in outcomes:
                self.assertTrue(outcome and all(x is True for x in outcome), outcome[-3:])


@unittest.skipIf(pysam is None, NO_PYSAM)
class AgainstPysam(FastaTest):
    def outcome(self, call):
        """What a call returns, or the type and text of what it raises."""
        try:
            return ("ok", call())
        except Exception as error:  # noqa: BLE001 - compared, not handled
            return (type(error).__name__, str(error))

    def compare(self, data, seed):
        # A name of its own: pysam reuses an index (.fai) beside the file.
        path, archive = self.archive(data, "in%d.fa" % seed)
        try:
            theirs = pysam.FastaFile(path)
        except Exception:  # samtools would not index it: neither do we
            with self.assertRaises(vorn.Error):
                vorn.FastaFile(archive)
            return
        ours = vorn.FastaFile(archive)
        self.assertEqual(ours.references, theirs.references)
        self.assertEqual(ours.lengths, theirs.lengths)
        self.assertEqual(ours.nreferences, theirs.nreferences)
        rng = random.Random(seed)
        calls = [((), {}), (("nope",), {}), ((), {"region": ""})]
        for name, length in zip(theirs.references, theirs.lengths):
            a = rng.randrange(length + 2)
            b = a + rng.randrange(200)
            calls += [
                ((name,), {}),
                ((name, a, b), {}),
                ((name, a), {}),
                ((name,), {"end": b}),
                ((name, b, a), {}),
                ((name, -1, 5), {}),
                ((name, length - 3, length + 10), {}),
                ((name, length + 5, length + 10), {}),
                ((name, 0, (1 << 31) - 1), {}),
                ((name, 0, 1 << 31), {}),
                ((), {"region": name}),
                ((), {"region": "%s:%d-%d" % (name, a + 1, b)}),
                ((), {"region": "%s:%d" % (name, a + 1)}),
                ((), {"region": "%s:0-5" % name}),
                ((), {"region": name, "start": 3}),
                ((name,), {"region": name}),
            ]
        for args, kwargs in calls:
            self.assertEqual(
                self.outcome(lambda: ours.fetch(*args, **kwargs)),
                self.outcome(lambda: theirs.fetch(*args, **kwargs)),
                (args, kwargs),
            )
        for name in theirs.references + ["nope"]:
            self.assertEqual(
                self.outcome(lambda: ours.get_reference_length(name)),
                self.outcome(lambda: theirs.get_reference_length(name)),
            )
        ours.close()
        theirs.close()
        self.assertEqual(self.outcome(lambda: ours.fetch("chr1")), self.outcome(lambda: theirs.fetch("chr1")))

    def test_generated_shapes(self):
        shapes = [
            {},
            {"crlf": True},
            {"final_newline": False},
            {"crlf": True, "final_newline": False},
            {"blank_lines": True},
            {"records": 9},
        ]
        for seed, shape in enumerate(shapes):
            with self.subTest(shape=shape):
                self.compare(fasta(seed, **shape), seed)


FASTQ_KIND = os.environ.get("VORN_FASTQ_KIND") == "1"
NO_FASTQ = "this build has no FASTQ kind (libhtscodecs)"
VELVET = "/usr/share/doc/velvet/tests/read1.fq.gz"
QCAT = "/usr/share/doc/qcat/examples/qcat/test/data/nobarcode_1k.fastq.gz"


def fastq(seed, reads=40, crlf=False, final_newline=True, repeat_header=False, empty_read=False):
    """Four-line FASTQ: names with ':' and a name that comes again (samtools
    keeps its first read), comments after a space or a tab, N and lowercase
    bases."""
    rng = random.Random(seed)
    eol = "\r\n" if crlf else "\n"
    out = []
    for r in range(reads):
        name = "dup" if r in (3, 17) else "read:%d:%d" % (seed, r) if r % 3 else "r%d" % r
        header = name + (" 1:N:0:%d" % r if r % 4 == 1 else "\tlane=%d" % r if r % 4 == 2 else "")
        n = 0 if empty_read and r == 7 else rng.randrange(1, 160)
        bases = "".join(rng.choice("ACGTNacgt") for _ in range(n))
        quality = "".join(chr(rng.randrange(33, 74)) for _ in range(n))
        out += ["@" + header, bases, "+" + (header if repeat_header else ""), quality]
    text = eol.join(out) + (eol if final_newline else "")
    return text.encode()


def first_reads(path, count):
    """The first `count` reads of a gzip'd FASTQ file, or None without it."""
    import gzip
    if not os.path.exists(path):
        return None
    with gzip.open(path) as f:
        return b"".join(f.readline() for _ in range(4 * count))


@unittest.skipUnless(FASTQ_KIND, NO_FASTQ)
@unittest.skipIf(pysam is None, NO_PYSAM)
class FastqAgainstPysam(AgainstPysam):
    """vorn.FastaFile over a FASTQ archive against pysam.FastaFile over the
    FASTQ file with samtools fqidx's .fai beside it (pysam reads a FASTQ
    file through that index); the same calls as for FASTA."""

    def archive(self, data, name="in.fq"):
        if KOVA is None:
            self.skipTest(NO_KOVA)
        if shutil.which("samtools") is None:
            self.skipTest("samtools is missing (Debian: samtools)")
        path = self.write(name, data)
        # Where samtools fqidx refuses the file, pysam finds no index and
        # refuses it too.
        subprocess.run(["samtools", "fqidx", path], stderr=subprocess.DEVNULL, check=False)
        subprocess.run([KOVA, "-kf", path], check=True)
        with open(path + ".kova", "rb") as f:
            self.assertEqual(f.read(4), b"KOVQ")
        return path, path + ".kova"

    def test_generated_shapes(self):
        shapes = [
            {},
            {"crlf": True},
            {"final_newline": False},
            {"crlf": True, "final_newline": False},
            {"repeat_header": True},
            {"empty_read": True},
        ]
        for seed, shape in enumerate(shapes):
            with self.subTest(shape=shape):
                self.compare(fastq(seed, **shape), seed)

    def test_real_reads(self):
        for seed, (path, count) in enumerate(((VELVET, 3000), (QCAT, 300))):
            data = first_reads(path, count)
            if data is None:
                self.skipTest(path + " is missing (Debian: velvet-tests, qcat-examples)")
            with self.subTest(path=path):
                self.compare(data, 100 + seed)

    def sources(self, archive):
        """The archive as a path, a binary file object and, where fsspec
        is installed, a file:// URL and an http:// URL of a real server on
        127.0.0.1."""
        f = open(archive, "rb")
        self.addCleanup(f.close)
        out = [archive, f]
        if importlib.util.find_spec("fsspec") is not None and importlib.util.find_spec("aiohttp") is not None:
            with open(archive, "rb") as whole:
                server = RangeServer(whole.read())
            self.addCleanup(server.stop)
            out += ["file://" + archive, server.url]
        return out

    def test_a_url_and_a_file_object_read_as_the_path(self):
        path, archive = self.archive(fastq(5, reads=300))
        with pysam.FastaFile(path) as theirs:
            expected = (theirs.references, theirs.lengths,
                        [theirs.fetch(name, 2, 50) for name in theirs.references])
        for source in self.sources(archive):
            with self.subTest(source=source), vorn.FastaFile(source) as ours:
                self.assertEqual((ours.references, ours.lengths,
                                  [ours.fetch(name, 2, 50) for name in ours.references]), expected)

    def test_a_read_without_bases_is_refused_as_samtools_refuses_it(self):
        _, archive = self.archive(fastq(3, empty_read=True))
        for source in self.sources(archive):
            with self.subTest(source=source), self.assertRaises(vorn.Error) as raised:
                vorn.FastaFile(source)
            self.assertEqual(str(raised.exception),
                             "read 8 has no bases: samtools fqidx would not index the FASTQ file")
            self.assertEqual(raised.exception.status, "VORN_ERROR_NOT_SEQUENCE")

    def test_damage_is_refused_from_every_source(self):
        _, archive = self.archive(fastq(4, reads=3000))
        with open(archive, "rb") as f:
            damaged = bytearray(f.read())
        damaged[len(damaged) * 2 // 3] ^= 0x10  # within a block's data
        path = self.write("damaged.kova", bytes(damaged))
        for source in self.sources(path):
            with self.subTest(source=source), self.assertRaises(vorn.DamagedError):
                vorn.FastaFile(source)


if __name__ == "__main__":
    unittest.main()
