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
vorn.remote (the compression "kova" for fsspec, and remote archives by byte
range; also importable as vorn.fsspec, its earlier name),
vorn.numcodecs (the codec Vorn for Zarr).
"""

import importlib as _importlib
import importlib.abc as _abc
import importlib.util as _util
import sys as _sys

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



class _EarlierName(_abc.MetaPathFinder, _abc.Loader):
    """``import vorn.fsspec`` (the bridge's earlier name) gives vorn.remote,
    the same module, so callers written for it keep working; type checkers
    know the bridge as vorn.remote."""

    _names = {"vorn.fsspec": "vorn.remote"}

    def find_spec(self, fullname, path=None, target=None):
        if fullname not in self._names:
            return None
        return _util.spec_from_loader(fullname, self)

    def create_module(self, spec):
        return _importlib.import_module(self._names[spec.name])

    def exec_module(self, module):
        pass


if not any(isinstance(finder, _EarlierName) for finder in _sys.meta_path):
    _sys.meta_path.append(_EarlierName())
