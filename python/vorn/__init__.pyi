# Types of the vorn package (the C extension vorn._vorn).
from types import TracebackType
from typing import Optional, Type, Union, overload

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
    """A range that ends past the end of the restored file."""

def compress(data: ReadableBuffer, /) -> bytes:
    """The archive of ``data``, byte for byte the one the vorn program writes."""

def decompress(archive: ReadableBuffer, /) -> bytes:
    """The bytes that ``archive`` restores, exactly as vornu restores them."""

def restored_size(archive: ReadableBuffer, /) -> int:
    """The size of the file that ``archive`` restores."""

def compress_file(src: StrOrBytesPath, dst: StrOrBytesPath, threads: int = 0) -> None:
    """Compresses the file ``src`` into the archive ``dst``."""

def decompress_file(src: StrOrBytesPath, dst: StrOrBytesPath, threads: int = 0) -> None:
    """Restores the archive ``src`` into the file ``dst``."""

def open(path: StrOrBytesPath, /) -> Reader:
    """A random-access reader of the archive file at ``path``."""

class Reader:
    """Random access to the file that an archive restores."""
    @property
    def closed(self) -> bool: ...
    @property
    def path(self) -> Union[str, bytes]: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int, /) -> int: ...
    @overload
    def __getitem__(self, index: slice, /) -> bytes: ...
    def read(self, offset: int, length: int, /) -> bytes:
        """The ``length`` restored bytes from ``offset``."""
    def readinto(self, offset: int, buffer: WriteableBuffer, /) -> int:
        """Restores bytes from ``offset`` into ``buffer``; returns how many."""
    def close(self) -> None:
        """Closes the archive."""
    def __enter__(self) -> Reader: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...

class FastaFile:
    """The records of a sequence archive, as pysam.FastaFile gives those of
    the original FASTA file."""
    def __init__(self, filename: StrOrBytesPath) -> None: ...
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
