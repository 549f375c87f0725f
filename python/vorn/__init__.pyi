# Types of the vorn package (the C extension vorn._vorn and vorn._open).
import array
import io
from types import TracebackType
from typing import IO, Iterator, List, Literal, Optional, Protocol, Tuple, Type, Union, overload

from _typeshed import ReadableBuffer, StrOrBytesPath, WriteableBuffer

__version__: str

class Error(Exception):
    """A libvorn failure; ``status`` is the C name of its vorn_status."""
    status: str

class NotArchiveError(Error):
    """The bytes are not an archive."""

class DamagedError(Error):
    """The archive can't be restored."""

class RangeError(Error, ValueError):
    """A range past the end of the restored file (reads now stop at the
    end instead, as a file's do; kept for code that catches it)."""

_Kind = Literal["auto", "plain", "sequence"]

def compress(data: ReadableBuffer, /, *, kind: _Kind = "auto") -> bytes:
    """The archive of ``data`` of ``kind``: "auto" the sequence kind in its
    smaller layout, "sequence" its lines layout, "plain" vorn's archive."""

def decompress(archive: ReadableBuffer, /) -> bytes:
    """The bytes that ``archive`` (either kind) restores."""

def restored_size(archive: ReadableBuffer, /) -> int:
    """The size of the file that ``archive`` (either kind) restores."""

def compress_file(src: StrOrBytesPath, dst: StrOrBytesPath, threads: int = 0, *,
                  exclusive: bool = False, kind: _Kind = "auto") -> None:
    """Compresses the file ``src`` into the archive ``dst`` of ``kind``,
    replacing an existing ``dst`` once the archive is complete
    (``exclusive``: keeping it, FileExistsError)."""

def decompress_file(src: StrOrBytesPath, dst: StrOrBytesPath, threads: int = 0, *,
                    exclusive: bool = False) -> None:
    """Restores the archive ``src`` (either kind) into the file ``dst``,
    replacing an existing ``dst`` once the file is complete (``exclusive``:
    keeping it, FileExistsError)."""


class _BinaryFile(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...
    def seek(self, offset: int, whence: int = ..., /) -> int: ...

_ReadMode = Literal["r", "rb"]
_WriteMode = Literal["w", "wb", "x", "xb"]
_TextMode = Literal["rt", "wt", "xt"]

@overload
def open(file: Union[StrOrBytesPath, _BinaryFile], mode: _ReadMode = "rb", *,
         encoding: None = None, errors: None = None, newline: None = None,
         threads: int = 0, kind: _Kind = "auto") -> ArchiveFile: ...
@overload
def open(file: Union[StrOrBytesPath, IO[bytes]], mode: _WriteMode, *, encoding: None = None,
         errors: None = None, newline: None = None, threads: int = 0,
         kind: _Kind = "auto") -> ArchiveWriter: ...
@overload
def open(file: Union[StrOrBytesPath, _BinaryFile, IO[bytes]], mode: _TextMode, *,
         encoding: Optional[str] = None, errors: Optional[str] = None,
         newline: Optional[str] = None, threads: int = 0,
         kind: _Kind = "auto") -> io.TextIOWrapper: ...

class Reader:
    """Random access to the file that an archive restores (len, slices,
    pread), and the raw file ArchiveFile buffers (a position of its own)."""
    @property
    def closed(self) -> bool: ...
    @property
    def path(self) -> Union[str, bytes]: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int, /) -> int: ...
    @overload
    def __getitem__(self, index: slice, /) -> bytes: ...
    def pread(self, offset: int, length: int, /) -> bytes:
        """At most ``length`` restored bytes from ``offset`` (b"" at or past the end)."""
    def preadinto(self, offset: int, buffer: WriteableBuffer, /) -> int:
        """Restores bytes from ``offset`` into ``buffer``; returns how many."""
    @property
    def name(self) -> Union[str, bytes]: ...
    def readinto(self, buffer: WriteableBuffer, /) -> int:
        """The raw file's read at its own position, which it moves."""
    def read(self, size: Optional[int] = -1, /) -> bytes:
        """The raw file's read at its own position, which it moves."""
    def readall(self) -> bytes:
        """The restored bytes from the position to the end."""
    def seek(self, offset: int, whence: int = 0, /) -> int: ...
    def tell(self) -> int: ...
    def readable(self) -> bool: ...
    def seekable(self) -> bool: ...
    def writable(self) -> bool: ...
    def isatty(self) -> bool: ...
    def flush(self) -> None: ...
    def fileno(self) -> int:
        """Raises io.UnsupportedOperation."""
    def close(self) -> None:
        """Closes the archive."""
    def __enter__(self) -> Reader: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...

class ArchiveFile(io.BufferedReader):
    """The restored file as a buffered binary file, with the reader's random
    access beside its position."""
    def __init__(self, reader: Reader, buffer_size: int = ...) -> None: ...
    @property
    def reader(self) -> Reader: ...
    @property
    def path(self) -> Union[str, bytes]: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int, /) -> int: ...
    @overload
    def __getitem__(self, index: slice, /) -> bytes: ...
    def pread(self, offset: int, length: int) -> bytes:
        """At most ``length`` restored bytes from ``offset``, position untouched."""
    def preadinto(self, offset: int, buffer: WriteableBuffer) -> int:
        """Restores bytes from ``offset`` into ``buffer``; returns how many."""
    def __enter__(self) -> ArchiveFile: ...

class ArchiveWriter(io.BufferedWriter):
    """Bytes compressed on close into an archive put in place only then."""
    def discard(self) -> None:
        """Makes close write nothing: the target stays as it was."""
    def __enter__(self) -> ArchiveWriter: ...

class FastxRecord:
    """One read of a FASTQ archive, as pysam.FastxFile's entries have them."""
    name: str
    comment: Optional[str]
    sequence: str
    quality: Optional[str]
    def __init__(
        self,
        name: Optional[str] = None,
        comment: Optional[str] = None,
        sequence: Optional[str] = None,
        quality: Optional[str] = None,
    ) -> None: ...
    def get_quality_array(self, offset: int = 33) -> Optional[array.array[int]]: ...

class FastxFile:
    """The reads of a FASTQ archive, as pysam.FastxFile gives the entries of
    the FASTQ file; len(), records by number, slices that pickle."""
    def __init__(self, path: StrOrBytesPath) -> None: ...
    @property
    def filename(self) -> str: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[FastxRecord]: ...
    @overload
    def __getitem__(self, key: int) -> FastxRecord: ...
    @overload
    def __getitem__(self, key: slice) -> FastxFile: ...
    def close(self) -> None: ...
    def __enter__(self) -> FastxFile: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...

def paired_chunks(r1: FastxFile, r2: FastxFile, reads: int) -> List[Tuple[FastxFile, FastxFile]]:
    """(r1[a:b], r2[a:b]) in chunks of ``reads`` reads, for workers; ValueError
    when the two files of the pair hold different numbers of reads."""

class FastaFile:
    """The records of a sequence archive, as pysam.FastaFile gives those of
    the original FASTA file, or the reads of a FASTQ archive, as it gives
    those of a FASTQ file that samtools fqidx indexed."""
    def __init__(self, filename: Union[StrOrBytesPath, _BinaryFile]) -> None: ...
    @property
    def filename(self) -> bytes: ...
    @property
    def references(self) -> list[str]: ...
    @property
    def lengths(self) -> list[int]: ...
    @property
    def nreferences(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    def is_open(self) -> bool: ...
    def close(self) -> None: ...
    def fetch(
        self,
        reference: Optional[Union[str, bytes]] = None,
        start: Optional[int] = None,
        end: Optional[int] = None,
        region: Optional[str] = None,
    ) -> str:
        """Bases [start, end) of ``reference`` (0-based), or of ``region``."""
    def get_reference_length(self, reference: str) -> int: ...
    def __len__(self) -> int: ...
    def __contains__(self, reference: object) -> bool: ...
    def __getitem__(self, reference: str) -> str: ...
    def __enter__(self) -> FastaFile: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...
