"""vorn.FastaFile: the records of a sequence archive (the kind kova writes
for a FASTA file) with the interface of pysam.FastaFile, its results those
that pysam gives for the original file; and the reads of a FASTQ archive,
fetched by read name, as pysam.FastaFile gives those of a FASTQ file that
samtools fqidx indexed.

    with vorn.FastaFile("genome.fa.kova") as fasta:
        fasta.references, fasta.lengths
        fasta.fetch("chr2", 1000, 2000)       # 0-based, end excluded
        fasta.fetch(region="chr2:1001-2000")  # 1-based, both ends included

The names and lengths are those of the index samtools faidx builds for the
original file, read from the archive's tables; a fetch reads only the codes
of its bases, without the GIL. Of a FASTQ archive they are those of
samtools fqidx's index: the reads' names (a name that an earlier read has
is left out, as samtools leaves it) and their lengths, read from the
archive's header lines and lengths; a fetch decodes the block of reads that
its name's first read lies in, found by the archive's name index.
"""

import os

from . import _sources
from ._open import FileSource
from ._vorn import Error, _Records

# The largest position pysam takes (its coordinates are 32-bit).
_MAX_POS = (1 << 31) - 1


def _int32(value, what):
    """`value` as pysam's 32-bit coordinates take it."""
    if isinstance(value, (str, bytes)):
        raise TypeError("an integer is required")
    try:
        number = int(value)
    except (TypeError, ValueError):
        raise TypeError("an integer is required") from None
    if not -(1 << 31) <= number < (1 << 31):
        raise ValueError("%s out of range (%i)" % (what, value))
    return number


def _parse_region(contig=None, start=None, stop=None, region=None):
    """(contig, start, stop) as pysam reads its fetch arguments."""
    if contig is None and region is None:
        raise ValueError("neither contig nor region are given")
    rstart = 0
    rstop = _MAX_POS
    if start is not None:
        rstart = _int32(start, "start")
    if stop is not None:
        rstop = _int32(stop, "stop")
    if region:
        if contig is not None:
            raise ValueError("contig/reference and region should not both be specified")
        if ":" in region:
            contig, coord = region.split(":")
            parts = coord.split("-")
            rstart = int(parts[0]) - 1
            if len(parts) >= 1:
                rstop = int(parts[1])
        else:
            contig = region
    if rstart > rstop:
        raise ValueError("invalid coordinates: start (%i) > stop (%i)" % (rstart, rstop))
    if not 0 <= rstart < _MAX_POS:
        raise ValueError("start out of range (%i)" % rstart)
    if not 0 <= rstop <= _MAX_POS:
        raise ValueError("stop out of range (%i)" % rstop)
    return contig, rstart, rstop


def _source_of(filename):
    """What _Records opens for ``filename``: a path as given, or the source
    of a URL or of a binary file object."""
    if _sources.is_url(filename):
        return _sources.url_source(filename)
    if isinstance(filename, (str, bytes, os.PathLike)):
        return filename
    if hasattr(filename, "read") and hasattr(filename, "seek"):
        return FileSource(filename)
    raise TypeError("filename must be a str, bytes or os.PathLike path, an fsspec URL or a "
                    f"binary file object with read and seek, not {type(filename).__name__}")


def _text(name):
    return os.fsdecode(name) if isinstance(name, bytes) else name


def _first_of_each_name(names, lengths):
    """The names and lengths with each name's first record alone, as
    samtools indexes a file where a name comes again (the index of a
    sequence archive has none; every read of a FASTQ archive comes)."""
    first = {}
    for name, length in zip(names, lengths):
        first.setdefault(name, length)
    return list(first), list(first.values())


def _refuse_empty_reads(records, filename, lengths):
    """vorn.Error where samtools fqidx would not index the FASTQ file that
    the archive restores: a read without bases (an empty record of a
    FASTA file is indexed, so the archive's kind decides)."""
    if not records.fastq or 0 not in lengths:
        return
    error = Error("read %d has no bases: samtools fqidx would not index the FASTQ file"
                  % (lengths.index(0) + 1))
    error.status = "VORN_ERROR_NOT_SEQUENCE"  # as for a FASTA file that samtools faidx refuses
    error.filename = filename
    raise error


class FastaFile:
    """The records of the sequence archive at ``filename``, as
    pysam.FastaFile gives those of the original FASTA file, or the reads of
    the FASTQ archive there, as it gives those of the original FASTQ file
    with samtools fqidx's index beside it. ``filename`` is
    a path, an fsspec URL ("https://host/genome.fa.kova", "file://...",
    "s3://...": read by byte range, the archive's tables cached once read,
    so that a region after the first costs about one request), or a binary
    file object with read and seek.

    vorn.NotArchiveError or vorn.DamagedError when the file is no sequence
    or FASTQ archive or a damaged one, vorn.Error when it is a plain archive
    or a file that samtools faidx (fqidx) would not index, OSError when it
    can't be read.
    """

    def __init__(self, filename):
        self._given = filename
        self._records = _Records(_source_of(filename))
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._filename = filename if isinstance(filename, bytes) else os.fsencode(filename)
        else:
            self._filename = os.fsencode(str(self._records.name))
        self._references, self._lengths = _first_of_each_name(self._records.names, self._records.lengths)
        try:
            _refuse_empty_reads(self._records, filename, self._lengths)
        except Error:
            self._records.close()
            raise
        self._length_of = dict(zip(self._references, self._lengths))
        self._open = True

    @property
    def filename(self):
        """The archive's path, as bytes."""
        return self._filename

    @property
    def references(self):
        """The records' names, in the file's order."""
        return list(self._references)

    @property
    def lengths(self):
        """The records' lengths in bases, in the same order."""
        return list(self._lengths)

    @property
    def nreferences(self):
        """The number of records."""
        return len(self._references)

    @property
    def closed(self):
        return not self._open

    def is_open(self):
        return self._open

    def close(self):
        """Closes the archive (after the fetches in progress on other threads
        end); a later fetch raises ValueError."""
        if self._open:
            self._records.close()
            self._open = False

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False

    def __len__(self):
        return self.nreferences

    def __contains__(self, reference):
        return reference in self._length_of

    def __getitem__(self, reference):
        return self.fetch(reference)

    def get_reference_length(self, reference):
        """The length of record ``reference``; KeyError when there is none."""
        return self._length_of[reference]

    def fetch(self, reference=None, start=None, end=None, region=None):
        """The bases of ``reference`` from ``start`` to ``end`` (0-based, end
        excluded, both cut at the record's length), or of ``region``
        ("NAME:BEG-END", 1-based, both ends included), as a str.

        KeyError for an unknown name, ValueError for coordinates out of
        range or a closed file."""
        if not self._open:
            raise ValueError("I/O operation on closed file")
        contig, rstart, rstop = _parse_region(reference, start, end, region)
        if contig is None:
            raise ValueError("no sequence/region supplied.")
        if rstart == rstop:
            return ""
        name = _text(contig)
        length = self._length_of.get(name)
        if length is None:
            raise KeyError("sequence '%s' not present" % contig)
        if rstart >= length:
            return ""
        return self._records.fetch(os.fsencode(name), rstart, rstop).decode("ascii")

    def __reduce__(self):
        """Pickles as a reopening of what it was opened from (for Dask's
        workers): a path, a URL, or a file object that pickles."""
        return (FastaFile, (self._given,))

    def __repr__(self):
        return "<vorn.FastaFile %r, %d records>" % (self._filename, self.nreferences)


__all__ = ["FastaFile"]
