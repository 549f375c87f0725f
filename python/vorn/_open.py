"""vorn.open: archives as Python file objects, as gzip.open and lzma.open
give them, with the reader's random access kept beside the file position."""
import builtins
import errno
import io
import os
import shutil
import tempfile
import threading
import warnings

from . import _sources, _vorn

# The buffer of a reading file object: large enough that a loop over lines
# pays for the raw layer once per many lines.
READ_BUFFER_SIZE = 128 * 1024


def open(file, mode="rb", *, encoding=None, errors=None, newline=None, threads=0, kind="auto"):
    """Opens an archive as a file object, as gzip.open and lzma.open do.

    ``file`` is a path (str, bytes or os.PathLike), a binary file object,
    or for reading an fsspec URL ("https://...", "file://...", "s3://...":
    read by byte range, a sequence archive's tables cached once read).
    ``mode`` is "rb" (the default, also "r"), "rt", or for writing "wb",
    "xb", "wt", "xt" ("w" and "x" are binary).

    Reading ("rb") gives an ArchiveFile: an io.BufferedReader over a raw
    reader that seeks (SEEK_SET, SEEK_CUR, SEEK_END), with the random access
    of vorn.Reader beside it (len, slices, pread). Only the archive bytes that
    hold each read are read: from a path with positioned reads, from a file
    object (any object with seek and read) by seeking it to them; the
    archive begins where the file object stands, as gzip.open reads it. "rt"
    wraps it in io.TextIOWrapper with ``encoding``, ``errors`` and ``newline``.

    Writing ("wb") collects the bytes in a spool file without a name and
    compresses it on close into the archive at ``file``, which is put in
    place only then (as vorn.compress_file does, replacing an existing file
    once the archive is complete). Only close() and a with block left
    without an exception write the archive: leaving a with block by an
    exception writes nothing, and a writer collected unclosed discards its
    bytes with a ResourceWarning (as Python's files warn). "x" refuses an
    existing file with FileExistsError, at open and again when the archive
    is put in place. ``threads`` and ``kind`` are compress_file's, for the
    compression on close (reading ignores them, and reads either kind; a bad
    kind is refused at open).


    Past the end, every read follows the file rule: a read stops at the end
    of the restored file, and reads at or past it return b"" (or 0 bytes).
    """
    archive_kind = kind
    kind, text = _parse_mode(mode)
    _check_text_arguments(text, encoding, errors, newline)
    _check_kind(archive_kind)
    if kind == "r":
        binary = ArchiveFile(_reader_of(file))
    else:
        binary = ArchiveWriter(file, exclusive=kind == "x", threads=threads, kind=archive_kind)
    return _as_text(binary, kind, text, encoding, errors, newline)


def _check_kind(kind):
    """TypeError or ValueError for what is no kind, as compress_file raises
    (the extension's rule, on an empty input)."""
    _vorn.compress(b"", kind=kind)


def _check_text_arguments(text, encoding, errors, newline):
    """ValueError for the text arguments in a binary mode, as open's."""
    if text:
        return
    for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
        if value is not None:
            raise ValueError(f"argument '{name}' not supported in binary mode")


def _as_text(binary, kind, text, encoding, errors, newline):
    """``binary``, or for a text mode the text file over it."""
    if not text:
        return binary
    try:
        text_type = io.TextIOWrapper if kind == "r" else ArchiveTextWriter
        text_file = text_type(binary, io.text_encoding(encoding), errors, newline)
        if kind == "r":
            # Decode in pieces as large as the buffer's: at the default 8 KiB a
            # line loop spends a quarter of its time going through the buffer
            # (a subclass of io.BufferedReader takes no fast path there).
            text_file._CHUNK_SIZE = READ_BUFFER_SIZE
        return text_file
    except BaseException:
        binary.close()
        raise


def _parse_mode(mode):
    """("r" | "w" | "x", text?) for a mode of open, else ValueError."""
    if not isinstance(mode, str):
        raise TypeError(f"mode must be str, not {type(mode).__name__}")
    kinds = set(mode) & set("rwxa")
    if (len(kinds) != 1 or "a" in kinds or not set(mode) <= set("rwxbt")
            or len(set(mode)) != len(mode) or ("b" in mode and "t" in mode)):
        raise ValueError(f"invalid mode: {mode!r}")
    return kinds.pop(), "t" in mode


def _reader_of(file):
    """A vorn.Reader of a path or of a binary file object."""
    if _sources.is_url(file):
        return _vorn.open_source(_sources.url_source(file))
    if isinstance(file, (str, bytes, os.PathLike)):
        return _vorn.open(file)
    if hasattr(file, "read") and hasattr(file, "seek"):
        return _vorn.open_source(FileSource(file))
    raise TypeError("file must be a str, bytes or os.PathLike path, or a binary file object "
                    f"with read and seek, not {type(file).__name__}")


class FileSource:
    """The archive bytes of a binary file object, for vorn.Reader: the
    archive begins where the object stands when it is opened (as gzip.open
    reads from there: an archive after a prefix), and each read_at seeks
    the file to the bytes asked and reads them alone, under a lock, so that
    threads that share a reader share the file's position in turn. Pickles
    when the file object does (as fsspec's files do), with that start."""

    def __init__(self, file, start=None):
        self.file = file
        self.start = file.seek(0, io.SEEK_CUR) if start is None else start
        self.size = max(file.seek(0, io.SEEK_END) - self.start, 0)
        name = getattr(file, "name", None)
        self.name = name if isinstance(name, (str, bytes)) else repr(file)
        self._lock = threading.Lock()

    def read_at(self, offset, length):
        """Up to ``length`` bytes at ``offset`` (fewer where the file ends)."""
        with self._lock:
            self.file.seek(self.start + offset)
            got = self.file.read(length)
            if got is None:
                raise BlockingIOError("the archive's file object has no bytes ready")
            if len(got) == length or not got:
                return got
            parts = [got]  # a short read before the end: read on
            missing = length - len(got)
            while missing > 0:
                more = self.file.read(missing)
                if not more:
                    break
                parts.append(more)
                missing -= len(more)
            return b"".join(parts)

    def __reduce__(self):
        return (FileSource, (self.file, self.start))


# The reader is the raw file that ArchiveFile buffers: readinto, readall,
# seek and tell at a position of its own, in C, so that a loop over lines
# pays no Python call per line for the raw layer.
io.RawIOBase.register(_vorn.Reader)


class ArchiveFile(io.BufferedReader):
    """The file that an archive restores, as a buffered binary file (what
    vorn.open(file, "rb") returns): read, read1, readinto, readline,
    iteration, seek (SEEK_SET, SEEK_CUR, SEEK_END), tell, as on any file;
    fileno raises io.UnsupportedOperation. Beside the position: len(f), f[i],
    f[start:stop] and f.pread(offset, length), which neither use nor move it
    and are safe on several threads at once (f.reader is the vorn.Reader
    they go through). Reads stop at the end of the restored file; at or past
    it they return b"". Pickles as a reopening of its archive at the same
    position (for multiprocessing and Dask)."""

    def __init__(self, reader, buffer_size=READ_BUFFER_SIZE):
        super().__init__(reader, buffer_size)

    @property
    def reader(self):
        """The vorn.Reader underneath: random access (len, slices, pread)
        without the file's position. It is also the raw file, whose own
        position the buffer keeps: move that through this file's seek."""
        return self.raw

    @property
    def path(self):
        """The archive's path as given (or the file object's name)."""
        return self.raw.path

    def __len__(self):
        return len(self.raw)

    def __getitem__(self, key):
        return self.raw[key]

    def pread(self, offset, length):
        """At most ``length`` restored bytes from ``offset``, position untouched."""
        return self.raw.pread(offset, length)

    def preadinto(self, offset, buffer):
        """Restores bytes from ``offset`` into ``buffer``; returns how many."""
        return self.raw.preadinto(offset, buffer)

    def __reduce__(self):
        return (_reopened, (self.raw, self.tell()))

    def __repr__(self):
        state = "closed" if self.closed else f"{len(self)} bytes"
        return f"<vorn.ArchiveFile {self.path!r}, {state}>"


def _reopened(reader, position):
    """An ArchiveFile of an unpickled reader, at ``position``."""
    file = ArchiveFile(reader)
    file.seek(position)
    return file


class _Spool(io.RawIOBase):
    """The raw writer of ArchiveWriter: bytes go to a file without a name in
    $TMPDIR (else /tmp), which seeks as any file (the archive is made of
    what it holds on close); no descriptor is shown."""

    def __init__(self, name):
        super().__init__()
        self.name = name
        self.file = tempfile.TemporaryFile()

    def writable(self):
        self._checkClosed()
        return True

    def seekable(self):
        self._checkClosed()
        return True

    def write(self, data):
        return self.file.write(data)

    def seek(self, offset, whence=io.SEEK_SET):
        return self.file.seek(offset, whence)

    def tell(self):
        return self.file.tell()

    def truncate(self, size=None):
        return self.file.truncate(size)

    def fileno(self):
        raise io.UnsupportedOperation("a vorn archive being written has no descriptor")

    def close(self):
        if not self.closed:
            self.file.close()
        super().close()


def _check_target(target, exclusive):
    """Refuses at open what compress_file would refuse on close: a folder
    as the target, a folder that does not exist, and for "x" any file."""
    if exclusive and os.path.lexists(target):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target)
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    folder = os.path.dirname(target) or os.curdir
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), target)


def _warn_unclosed(file):
    """The ResourceWarning of a writer collected unclosed, as io's files give."""
    warnings.warn(f"unclosed vorn archive writer {file.name!r}: its bytes are discarded",
                  ResourceWarning, stacklevel=3, source=file)


def _compress_through_a_pipe(spool, made, threads, kind):
    """Compresses the file ``spool`` into the file object ``made`` (a file
    without a name): compress_file writes the archive into a pipe, which a
    thread drains into ``made``, so that no file is ever named (a process
    killed meanwhile leaves nothing). A failure to write ``made`` is the
    call's, the compression then ending on the closed pipe."""
    read_end, write_end = os.pipe()
    failed = []

    def drain():
        try:
            with builtins.open(read_end, "rb", buffering=0) as pipe:
                while piece := pipe.read(1 << 20):
                    made.write(piece)
        except BaseException as error:  # the pipe closes: the compression stops
            failed.append(error)

    drainer = threading.Thread(target=drain, daemon=True)
    drainer.start()
    try:
        _vorn.compress_file(spool, f"/proc/self/fd/{write_end}", threads=threads, kind=kind)
    except BrokenPipeError:
        if not failed:
            raise
    finally:
        os.close(write_end)
        drainer.join()
    if failed:
        raise failed[0]


class ArchiveWriter(io.BufferedWriter):
    """What vorn.open(file, "wb" or "xb") returns: a buffered binary file
    whose bytes are compressed on close into the archive, which is put in
    place only then. An exception that leaves a with block discards the
    bytes instead and leaves the file as it was; so does a writer collected
    without a close (dropped by an exception, say), with a ResourceWarning."""

    def __init__(self, file, *, exclusive=False, threads=0, kind="auto"):
        _check_kind(kind)
        if isinstance(file, (str, bytes, os.PathLike)):
            self._target = os.fsdecode(os.fspath(file))
            _check_target(self._target, exclusive)
            name = os.fspath(file)
        elif hasattr(file, "write"):
            self._target = file
            name = getattr(file, "name", repr(file))
        else:
            raise TypeError("file must be a str, bytes or os.PathLike path, or a binary file "
                            f"object with write, not {type(file).__name__}")
        self._exclusive = exclusive
        self._threads = threads
        self._kind = kind
        self._discard = False
        super().__init__(_Spool(name))

    def __del__(self):
        # io's finalizer would close, and so commit, what nobody confirmed.
        if "_discard" not in self.__dict__ or self.closed:
            return  # refused at open, or closed already
        self.discard()
        try:
            _warn_unclosed(self)
        finally:
            self.close()

    def __exit__(self, exc_type, exc, traceback):
        if exc_type is not None:
            self.discard()
        self.close()

    def discard(self):
        """Makes close write nothing: the target stays as it was."""
        self._discard = True

    def _dealloc_warn(self, source):
        # io calls this just before a text file over this one closes it
        # because the text file is collected unclosed: discard, as __del__.
        self.discard()
        _warn_unclosed(self)

    def close(self):
        if self.closed:
            return
        try:
            if not self._discard:
                self.flush()
                self._commit()
        finally:
            super().close()

    def _commit(self):
        """Compresses the spool into the target: a path through
        compress_file (replacing, or for "x" linked in beside no file), a
        file object by copying the archive into it."""
        self.raw.file.flush()
        spool = f"/proc/self/fd/{self.raw.file.fileno()}"
        if isinstance(self._target, str):
            # "x": linked in only where nothing is, also at the last step.
            try:
                _vorn.compress_file(spool, self._target, threads=self._threads,
                                    exclusive=self._exclusive, kind=self._kind)
            except FileExistsError:
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST),
                                      self._target) from None
            return
        with tempfile.TemporaryFile() as made:
            _compress_through_a_pipe(spool, made, self._threads, self._kind)
            made.seek(0)
            shutil.copyfileobj(made, self._target)


    def __reduce__(self):
        raise TypeError("a vorn archive being written can't be pickled")


class ArchiveTextWriter(io.TextIOWrapper):
    """What vorn.open(file, "wt" or "xt") returns: io.TextIOWrapper over an
    ArchiveWriter, whose with block, left by an exception, discards the
    text as ArchiveWriter's does, as does a writer collected unclosed."""

    def __exit__(self, exc_type, exc, traceback):
        if exc_type is not None:
            self.buffer.discard()
        self.close()
