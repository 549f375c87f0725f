// Where an archive's bytes come from: a URL read with HTTP Range requests,
// or an object with read(length, position); and the archive's reads on top
// of it: the opening read kept, and the tables a read of a range needs
// (seek and check entries, exceptions) cached in pages, so that a region
// takes few requests once the pages around it are loaded.

import { ArchiveError } from './errors.js';

/** Bytes of a page of the table cache. */
export const PAGE_BYTES = 64 * 1024;
export const PREFETCH_TABLES = 1 << 20;

function toBytes(value) {
  if (value instanceof Uint8Array) return value;
  // { buffer, bytesRead }, as node's FileHandle.read gives
  if (value && typeof value.bytesRead === 'number' && ArrayBuffer.isView(value.buffer)) {
    return toBytes(value.buffer).subarray(0, value.bytesRead);
  }
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw new ArchiveError('the source\'s read(length, position) gave no bytes (a Uint8Array or a Buffer)', 'IO');
}

// "bytes FIRST-LAST/TOTAL" or "bytes */TOTAL": the total, when given.
function totalOf(contentRange) {
  const match = /\/\s*(\d+)\s*$/.exec(contentRange || '');
  return match ? Number(match[1]) : undefined;
}

/**
 * A source over HTTP: each read is one GET with a Range header, answered by
 * 206 Partial Content (the total size from Content-Range). A server that
 * answers 200 sends the whole file for every read: refused with a message.
 */
export function urlSource(url, fetchImpl = globalThis.fetch) {
  if (typeof fetchImpl !== 'function') throw new ArchiveError('no fetch in this environment (node 18 or later has it)', 'IO');
  const href = String(url);
  const source = {
    size: undefined,
    async read(length, position) {
      if (length <= 0) return new Uint8Array(0);
      const response = await fetchImpl(href, { headers: { Range: `bytes=${position}-${position + length - 1}` } });
      if (response.status === 200) {
        await response.body?.cancel?.();
        throw new ArchiveError(
          `${href}: the server ignores Range (it answered 200 with the whole file instead of 206 with the bytes asked for); serve the archive from a server that supports range requests`,
          'NO_RANGE');
      }
      if (response.status === 416) {
        await response.body?.cancel?.();
        source.size ??= totalOf(response.headers.get('content-range'));
        return new Uint8Array(0);
      }
      if (response.status !== 206) {
        await response.body?.cancel?.();
        throw new ArchiveError(`${href}: HTTP ${response.status} ${response.statusText}`.trim(), 'IO');
      }
      // A cross-origin answer shows Content-Range only where the server
      // exposes it; without it the sequence kind's head gives the size.
      const contentRange = response.headers.get('content-range');
      const total = totalOf(contentRange);
      if (total !== undefined) source.size = total;
      const start = /^\s*bytes\s+(\d+)-/.exec(contentRange || '');
      if (start && Number(start[1]) !== position) {
        throw new ArchiveError(`${href}: the server sent bytes from ${start[1]}, not from ${position} as asked`, 'IO');
      }
      const bytes = new Uint8Array(await response.arrayBuffer());
      if (bytes.length > length) throw new ArchiveError(`${href}: the server sent more bytes than asked for`, 'IO');
      return bytes;
    },
  };
  return source;
}

/** The archive's bytes: exact reads, the opening read kept, tables cached in pages. */
export class ArchiveBytes {
  constructor(source, size) {
    this.source = source;
    this.size = size;
    this.first = new Uint8Array(0);  // bytes 0 .. first.length - 1, from the opening read
    this.pages = new Map();          // page number -> bytes
    this.loading = new Map();        // page number -> the load under way
    // The tables after the codes (exceptions, seek and check tables, tail)
    // are loaded whole at the first read when they are no larger than this.
    this.prefetchTables = PREFETCH_TABLES;
  }

  // Reads `length` bytes at `position` from the source, as many as it gives.
  async readSome(length, position) {
    const bytes = toBytes(await this.source.read(length, position));
    return bytes.length > length ? bytes.subarray(0, length) : bytes;
  }

  /** Exactly `length` bytes at `position`; an archive that ends first is damaged. */
  async read(position, length) {
    if (length === 0) return new Uint8Array(0);
    if (position + length <= this.first.length) return this.first.subarray(position, position + length);
    const bytes = await this.readSome(length, position);
    if (bytes.length !== length) {
      throw new ArchiveError(`the archive ends before byte ${position + length} (it changed since it was opened, or its size is wrong)`, 'CHANGED');
    }
    return bytes;
  }

  /** As read, through the page cache: the missing pages in one request. */
  async cached(position, length) {
    if (length === 0) return new Uint8Array(0);
    if (position + length <= this.first.length) return this.first.subarray(position, position + length);
    const firstPage = Math.floor(position / PAGE_BYTES);
    const lastPage = Math.floor((position + length - 1) / PAGE_BYTES);
    await this.ensurePages(firstPage, lastPage);
    if (firstPage === lastPage) {
      const at = position - firstPage * PAGE_BYTES;
      return this.pages.get(firstPage).subarray(at, at + length);
    }
    const out = new Uint8Array(length);
    for (let page = firstPage, done = 0; page <= lastPage; page++) {
      const bytes = this.pages.get(page);
      const at = page === firstPage ? position - page * PAGE_BYTES : 0;
      const take = Math.min(bytes.length - at, length - done);
      out.set(bytes.subarray(at, at + take), done);
      done += take;
    }
    return out;
  }

  /** Loads pages from..to (inclusive) in one request. */
  async loadPages(from, to) {
    const start = from * PAGE_BYTES;
    const end = Math.min(this.size, (to + 1) * PAGE_BYTES);
    const load = this.read(start, end - start).then((bytes) => {
      for (let page = from; page <= to; page++) {
        const at = page * PAGE_BYTES - start;
        this.pages.set(page, bytes.subarray(at, Math.min(bytes.length, at + PAGE_BYTES)));
      }
    });
    for (let page = from; page <= to; page++) this.loading.set(page, load);
    try {
      await load;
    } finally {
      for (let page = from; page <= to; page++) if (this.loading.get(page) === load) this.loading.delete(page);
    }
  }

  /** Loads every page of [position, end) not yet loaded, in one request. */
  async prefetch(position, end) {
    if (end <= position || end <= this.first.length) return;
    await this.ensurePages(Math.floor(position / PAGE_BYTES), Math.floor((end - 1) / PAGE_BYTES));
  }

  /**
   * Pages from..to loaded: those that reads running at the same time are
   * loading are waited for, not asked for again; the others (from the
   * first missing to the last) in one request.
   */
  async ensurePages(from, to) {
    for (;;) {
      const waits = new Set();
      for (let page = from; page <= to; page++) if (this.loading.has(page)) waits.add(this.loading.get(page));
      if (waits.size === 0) break;
      await Promise.all(waits);
    }
    // From here to the load's start nothing yields, so no other read can
    // start loading the same pages in between.
    let a = from;
    while (a <= to && this.pages.has(a)) a++;
    let b = to;
    while (b >= a && this.pages.has(b)) b--;
    if (a <= b) await this.loadPages(a, b);
  }
}

/** The size the source states (a number, or stat().size), else undefined. */
export async function statedSize(source) {
  if (typeof source.size === 'number') return source.size;
  if (typeof source.size === 'bigint') return Number(source.size);
  if (typeof source.stat === 'function') {
    const stat = await source.stat();
    if (stat && (typeof stat.size === 'number' || typeof stat.size === 'bigint')) return Number(stat.size);
  }
  return undefined;
}
