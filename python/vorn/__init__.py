"""The vorn archive format: fixed-width byte codes, and any byte range back
without decoding what comes before it.

    archive = vorn.compress(data)          # the archive kova writes (kind="auto")
    data = vorn.decompress(archive)        # either kind
    plain = vorn.compress(data, kind="plain")  # the archive the vorn program writes
    vorn.compress_file("genome.fa", "genome.fa.kova")  # vorn.FastaFile reads its records
    with vorn.open("genome.fa.kova") as f:  # a file object (io.BufferedReader)
        piece = f[1_000_000:1_000_100]     # reads only the bytes that hold it
        head = f.readline()                # and as any binary file
    with vorn.open("table.csv.kova", "wt") as f:
        f.write("a,b\n")                   # compressed when it closes

Failures raise vorn.Error (``.status`` is the C status name) or its
subclasses NotArchiveError, DamagedError and RangeError (also a ValueError);
a file that can't be opened, read or written raises OSError with its errno
and path. A C extension over libvorn: every call that reads the data or the
disk runs without the GIL. Bridges, imported only when used:
vorn.fsspec (the compression "kova" and remote archives by byte range),
vorn.numcodecs (the codec Vorn for Zarr).
"""

from ._fasta import FastaFile
from ._fastx import FastxFile, FastxRecord, paired_chunks
from ._vorn import (
    DamagedError,
    Error,
    NotArchiveError,
    RangeError,
    Reader,
    __version__,
    compress,
    compress_file,
    decompress,
    decompress_file,
    restored_size,
)
from ._open import ArchiveFile, ArchiveWriter, open

__all__ = [
    "ArchiveFile",
    "ArchiveWriter",
    "DamagedError",
    "Error",
    "FastaFile",
    "FastxFile",
    "FastxRecord",
    "NotArchiveError",
    "RangeError",
    "Reader",
    "__version__",
    "compress",
    "compress_file",
    "decompress",
    "decompress_file",
    "open",
    "paired_chunks",
    "restored_size",
]

