"""The sources that vorn.open and vorn.FastaFile read besides a path: an
fsspec URL (read by byte range) or a binary file object, and the page
cache that keeps a sequence archive's tables (everything after its codes,
small and read again by every region) once fetched, so that a remote
region costs the request for its codes alone."""
import re
import threading

# A URL as fsspec takes it: a scheme (two letters at least, so that a
# Windows drive is no scheme) and "://".
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]+://")

# Bytes of a page of the table cache: a region's tables are a few entries
# each, so one page holds those of many regions.
PAGE_SIZE = 64 * 1024

# Bytes read by the first read from the start, and kept: the head of either
# kind and a sequence archive's record index (one read of 64 KiB opens it),
# so that the open's reads of the head and of the index are one request.
HEAD_SIZE = 64 * 1024

# The reads of a pass over the codes (a long region, a whole-genome pass in
# windows) come block by block, each from within or at the end of the last:
# such a run is read ahead, the read doubling each time up to READ_AHEAD
# bytes, so that a window of a megabase of 2-bit codes is one or two
# requests; a read that continues no run reads only its bytes. A few runs
# are followed at once (threads that read records side by side).
READ_AHEAD = 1024 * 1024
STREAMS = 8


def is_url(file):
    """True for a str that names a file by an fsspec URL."""
    return isinstance(file, str) and _URL.match(file) is not None


def url_source(url):
    """The archive at the fsspec URL ``url``, read by byte range, its
    tables cached. Needs fsspec (and for HTTP, aiohttp)."""
    try:
        from . import fsspec as bridge  # fsspec imported only for a URL
    except ImportError as error:
        raise ImportError(f"reading the URL {url!r} needs fsspec (and for HTTP, aiohttp): "
                          f"{error}") from error
    filesystem, path = bridge.fsspec.core.url_to_fs(url)
    return CachedSource(bridge.RangeSource(filesystem, path, url))


class CachedSource:
    """``source`` (read_at, size, name) with its first HEAD_SIZE bytes kept
    from the first read at 0, the runs of reads before the tables read
    ahead, and the bytes from ``cache_from`` on, once the reader names
    that offset, kept in pages of PAGE_SIZE:
    the pages a read needs that are missing are fetched in one read_at and
    kept, under a lock that the threads reading share. Pickles as the
    source it wraps, with an empty cache."""

    def __init__(self, source):
        self.source = source
        self.size = source.size
        self.name = source.name
        self._from = None
        self._head = None
        self._pages = {}
        self._streams = []  # [start, bytes, next read's size], the latest last
        self._lock = threading.Lock()

    def cache_from(self, offset):
        """Keeps the bytes from ``offset`` to the end once read."""
        with self._lock:
            if self._from != offset:
                self._from = offset
                self._pages = {}

    def read_at(self, offset, length):
        """Up to ``length`` bytes at ``offset``: those before the cached
        part from the source, the rest from the pages."""
        end = min(offset + length, self.size)
        if offset >= end:
            return b""
        head = self._head_bytes() if offset == 0 or self._head is not None else b""
        if end <= len(head):
            return head[offset:end]
        start = self._from
        if start is None or end <= start:
            return self._ahead(offset, end, self.size if start is None else start)
        head = b""
        if offset < start:
            head = self._ahead(offset, start, start)
            offset = start
        return head + self._cached(offset, end)

    def _ahead(self, offset, end, limit):
        """Bytes [offset, end) from a run read ahead (not past ``limit``),
        or read alone where they continue none."""
        with self._lock:
            stream = next((run for run in self._streams
                           if run[0] <= offset <= run[0] + len(run[1])), None)
            if stream is not None:
                self._streams.remove(stream)
                self._streams.append(stream)
                start, kept, size = stream
                if end <= start + len(kept):
                    return kept[offset - start:end - start]
                kept = kept[offset - start:]  # the bytes held, then those after the run
        if stream is None:
            got = bytes(self.source.read_at(offset, end - offset))
            with self._lock:
                self._streams.append([offset, got, len(got)])
                del self._streams[:-STREAMS]
            return got
        at = offset + len(kept)
        stop = min(at + max(end - at, min(size, READ_AHEAD)), limit)
        got = kept + bytes(self.source.read_at(at, stop - at))
        if len(got) < end - offset:
            return got  # the archive ended: the reader says so
        with self._lock:
            stream[0], stream[1], stream[2] = offset, got, 2 * size
        return got[:end - offset]

    def _head_bytes(self):
        """The first HEAD_SIZE bytes (fewer in a smaller archive), read once."""
        with self._lock:
            if self._head is None:
                size = min(HEAD_SIZE, self.size)
                self._head = bytes(self.source.read_at(0, size))
                if len(self._head) != size:
                    self._head = None
                    raise OSError(f"{self.name}: the archive is shorter than its size")
            return self._head

    def _cached(self, offset, end):
        """Bytes [offset, end) of the cached part."""
        start = self._from
        first = (offset - start) // PAGE_SIZE
        last = (end - 1 - start) // PAGE_SIZE
        with self._lock:
            missing = [page for page in range(first, last + 1) if page not in self._pages]
            if missing:
                self._fetch(missing[0], missing[-1])
            pages = b"".join(self._pages[page] for page in range(first, last + 1))
        skip = offset - start - first * PAGE_SIZE
        return pages[skip:skip + end - offset]

    def _fetch(self, first, last):
        """Pages ``first`` to ``last``, in one read of the source."""
        begin = self._from + first * PAGE_SIZE
        stop = min(self._from + (last + 1) * PAGE_SIZE, self.size)
        got = bytes(self.source.read_at(begin, stop - begin))
        if len(got) != stop - begin:
            raise OSError(f"{self.name}: {len(got)} bytes read at {begin} where {stop - begin} "
                          "were asked (the archive changed?)")
        for page in range(first, last + 1):
            at = (page - first) * PAGE_SIZE
            self._pages[page] = got[at:at + PAGE_SIZE]

    def __reduce__(self):
        return (CachedSource, (self.source,))
