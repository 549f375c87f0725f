"""vorn.remote: the compression "kova" for fsspec, and archives on any fsspec
filesystem (HTTP, S3, memory, ...) read by byte range.

Importing this module registers the compression "kova" (also inferred from
the extension .kova):

    import vorn.remote
    with fsspec.open("memory://t.csv.kova", "rt", compression="kova") as f: ...
    pandas.read_csv("memory://t.csv.kova", storage_options={"compression": "kova"})

(pandas reads http://, https:// and file:// URLs itself, through urllib,
with storage_options as headers: there it is pandas.read_csv(vorn.open(url)).)

That path reads the archive through the file object fsspec opens, with its
buffering. open_archive instead asks the filesystem for the archive bytes
that hold each read alone (an HTTP range request, say), so that a slice of a
few KiB fetches a few KiB:

    with vorn.remote.open_archive("https://host/genome.fa.kova") as f:
        f[10_000_000:10_004_096]

Needs fsspec (and for HTTP, aiohttp), imported here only.
"""
import sys

import fsspec
import fsspec.compression
import fsspec.core

from . import _open, _vorn

# fsspec closes a with block's files through OpenFile.__exit__(self, *args)
# and OpenFile.close(), which drops the exception: the writer looks for that
# frame to tell the close of a failed block from a successful one.
_OPEN_FILE_EXIT = fsspec.core.OpenFile.__exit__.__code__


def _closed_by_a_failed_block(writer):
    """True when ``writer`` is being closed by the OpenFile.__exit__ of a
    with block that an exception is leaving, the OpenFile that opened it."""
    frame = sys._getframe(1).f_back  # close's caller, if there is one (not for a finalizer)
    while frame is not None:
        if frame.f_code is _OPEN_FILE_EXIT:
            opened = frame.f_locals.get("self")
            args = frame.f_locals.get("args") or (None,)
            if any(f is writer for f in getattr(opened, "fobjects", ())):
                return args[0] is not None
        frame = frame.f_back
    return False


class _ArchiveWriter(_open.ArchiveWriter):
    """The writer of the compression "kova": as vorn.open's, and the close
    that fsspec makes on the way out of a with block left by an exception
    writes nothing."""

    def close(self):
        if not self.closed and _closed_by_a_failed_block(self):
            self.discard()
        super().close()


def _compression(infile, mode="rb", **kwargs):
    """fsspec's compression callback: the archive file object over
    fsspec's file ``infile``, in its mode ("r"/"rb", "w"/"wb" or "x")."""
    if mode[0] == "r":
        return _open.open(infile, "rb", **kwargs)
    _open._parse_mode(mode[0] + "b")
    return _ArchiveWriter(infile, exclusive=mode[0] == "x", **kwargs)


def register():
    """Registers (again) the compression "kova" and the extension .kova with
    fsspec; importing this module does it once."""
    fsspec.compression.register_compression("kova", _compression, "kova", force=True)


class RangeSource:
    """The archive bytes of a file on an fsspec filesystem: read_at is one
    ``fs.cat_file(path, start, end)``, a ranged read with no state, so that
    threads read at once. Pickles with its filesystem (for Dask workers)."""

    def __init__(self, fs, path, name=None):
        self.fs = fs
        self.path = path
        self.size = fs.size(path)
        self.name = name if name is not None else fs.unstrip_protocol(path)

    def read_at(self, offset, length):
        """The archive bytes from ``offset``, at most ``length``."""
        if length == 0 or offset >= self.size:
            return b""
        end = min(offset + length, self.size)
        got = self.fs.cat_file(self.path, start=offset, end=end)
        if len(got) > end - offset:
            raise OSError(f"{self.name}: the server ignored the byte range asked (bytes "
                          f"{offset}-{end - 1}) and sent {len(got)} bytes; reading an archive "
                          "remotely needs a server that answers Range requests (206 Partial "
                          "Content)")
        return got

    def __reduce__(self):
        return (RangeSource, (self.fs, self.path, self.name))


def open_archive(urlpath, mode="rb", *, encoding=None, errors=None, newline=None,
                 filesystem=None, **storage_options):
    """Opens the archive at ``urlpath`` (any fsspec URL, or a path on
    ``filesystem``) for reading by byte range, as vorn.open opens a local
    one: "rb" an ArchiveFile (slices, pread, seek, read), "rt" text through
    io.TextIOWrapper. Each read fetches only the archive bytes that hold it,
    in one ranged request; opening fetches the header and the last byte.
    ``storage_options`` go to the filesystem (as fsspec.open's). Reads stop
    at the end of the restored file, as a file's do."""
    kind, text = _open._parse_mode(mode)
    if kind != "r":
        raise ValueError(f"open_archive reads; mode {mode!r} is not a reading mode")
    _open._check_text_arguments(text, encoding, errors, newline)
    if filesystem is None:
        filesystem, path = fsspec.core.url_to_fs(urlpath, **storage_options)
        name = urlpath
    else:
        path, name = urlpath, filesystem.unstrip_protocol(urlpath)
    binary = _open.ArchiveFile(_vorn.open_source(RangeSource(filesystem, path, name)))
    return _open._as_text(binary, kind, text, encoding, errors, newline)


register()
