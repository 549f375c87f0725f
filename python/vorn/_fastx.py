"""vorn.FastxFile: the reads of a FASTQ archive as pysam.FastxFile gives the
entries of a FASTQ file, plus len(), records by number and slices, each
read from the archive's blocks that hold them (vorn._vorn._Fastq)."""
import array
import os

from . import _vorn

# Records fetched per call while iterating: one call crosses into C for a
# batch, and a batch stays within a block or two of the archive.
_BATCH = 4096


class FastxRecord:
    """One read: name, comment (None without one), sequence, quality (None
    for an empty read, as pysam has it)."""

    __slots__ = ("name", "comment", "sequence", "quality")

    def __init__(self, name=None, comment=None, sequence=None, quality=None):
        self.name = name
        self.comment = comment
        self.sequence = sequence
        self.quality = quality

    def get_quality_array(self, offset=33):
        """The qualities as numbers (array('B')), each byte less `offset`;
        None for a read without any, as pysam has it."""
        if not self.quality:
            return None
        return array.array("B", (ord(c) - offset for c in self.quality))

    def __str__(self):
        header = self.name if self.comment is None else f"{self.name} {self.comment}"
        if self.quality is None:
            return f">{header}\n{self.sequence}"
        return f"@{header}\n{self.sequence}\n+\n{self.quality}"

    def __repr__(self):
        return f"FastxRecord(name={self.name!r}, comment={self.comment!r}, sequence={self.sequence!r}, " \
               f"quality={self.quality!r})"

    def __eq__(self, other):
        if not isinstance(other, FastxRecord):
            return NotImplemented
        return (self.name, self.comment, self.sequence, self.quality) == \
               (other.name, other.comment, other.sequence, other.quality)

    def __reduce__(self):
        return FastxRecord, (self.name, self.comment, self.sequence, self.quality)


class FastxFile:
    """The reads of the FASTQ archive at `path` (kova's FASTQ kind, which
    `auto` writes for FASTQ files): iteration, len(), f[i] and f[a:b] (a
    FastxFile of those reads, which pickles as its path and numbers, for
    handing chunks of reads to workers). Closes as a context manager."""

    def __init__(self, path, _numbers=None):
        self._path = os.fspath(path)
        self._file = _vorn._Fastq(self._path)
        count = self._file.count
        self._numbers = range(count) if _numbers is None else _numbers
        if _numbers is not None and len(_numbers) > 0 and (_numbers[0] >= count or _numbers[-1] >= count):
            self._file.close()
            raise IndexError("record numbers past the archive's records")

    @property
    def filename(self):
        return self._path

    def __len__(self):
        return len(self._numbers)

    def _records(self, first, count):
        # An empty read has no quality string, as pysam reads it.
        return [FastxRecord(name, comment, sequence, quality or None)
                for name, comment, sequence, quality in self._file.records(first, count)]

    def __iter__(self):
        numbers = self._numbers
        if numbers.step == 1:
            for start in range(numbers.start, numbers.stop, _BATCH):
                yield from self._records(start, min(_BATCH, numbers.stop - start))
        else:
            for number in numbers:
                yield self._records(number, 1)[0]

    def __getitem__(self, key):
        if isinstance(key, slice):
            return FastxFile(self._path, self._numbers[key])
        return self._records(self._numbers[key], 1)[0]

    def close(self):
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __reduce__(self):
        return FastxFile, (self._path, self._numbers)

    def __repr__(self):
        return f"vorn.FastxFile({self._path!r}, records {self._numbers.start}..{self._numbers.stop})"


def paired_chunks(r1, r2, reads):
    """The reads of a pair's two files in chunks of `reads` reads: a list of
    (r1[a:b], r2[a:b]) for a = 0, reads, 2 * reads, ..., each a FastxFile
    that pickles, for handing to workers. Read i of R1 and read i of R2 are
    mates (the two files hold the same reads in the same order), so the
    files must hold as many reads: ValueError otherwise, before any chunk is
    made, as for a chunk size below 1."""
    if reads < 1:
        raise ValueError("chunks of %d reads: a chunk holds at least one" % reads)
    if len(r1) != len(r2):
        raise ValueError("%s holds %d reads and %s %d: the files of a pair hold the same reads, in the "
                         "same order" % (r1.filename, len(r1), r2.filename, len(r2)))
    return [(r1[a:a + reads], r2[a:a + reads]) for a in range(0, len(r1), reads)]
