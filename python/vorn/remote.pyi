# Types of vorn.remote.
from typing import Any, Literal, Optional, overload
import io

from . import ArchiveFile

class RangeSource:
    """The archive bytes of a file on an fsspec filesystem, by ranged reads."""
    fs: Any
    path: str
    size: int
    name: str
    def __init__(self, fs: Any, path: str, name: Optional[str] = None) -> None: ...
    def read_at(self, offset: int, length: int) -> bytes: ...

def register() -> None:
    """Registers the compression "kova" (and the extension .kova) with fsspec."""

@overload
def open_archive(urlpath: str, mode: Literal["r", "rb"] = "rb", *, encoding: None = None,
                 errors: None = None, newline: None = None, filesystem: Any = None,
                 **storage_options: Any) -> ArchiveFile: ...
@overload
def open_archive(urlpath: str, mode: Literal["rt"], *, encoding: Optional[str] = None,
                 errors: Optional[str] = None, newline: Optional[str] = None,
                 filesystem: Any = None, **storage_options: Any) -> io.TextIOWrapper: ...
