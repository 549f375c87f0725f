// Reads the archives that kova writes, the plain kind ("KOVA") and the
// sequence kind ("KOVS"), from a URL (HTTP Range requests) or from any
// object with read(length, position), reading only the bytes a range needs.

import { ArchiveBytes, urlSource, statedSize } from './source.js';
import { PlainArchive } from './plain.js';
import { SequenceArchive, OPEN_READ_BYTES, sequenceMemberSize } from './sequence.js';
import { ArchiveError, notArchive } from './errors.js';
import { hasMagic } from './codes.js';

export { ArchiveError } from './errors.js';
export { xxh3 } from './xxh3.js';

function isUrl(source) {
  return typeof source === 'string' || (typeof URL !== 'undefined' && source instanceof URL);
}

/**
 * Opens an archive. `source` is a URL (string or URL, read with Range
 * requests) or an object with read(length, position) giving bytes (and a
 * size, or stat() giving one, unless its reads end short at the end).
 * Opening takes one read of 64 KiB (more only for a large record index).
 * options.prefetchTables: the tables after the codes are loaded whole at
 * the first read when no larger than this (default 1 MiB; 0: by pages).
 */
export async function openArchive(source, options = {}) {
  if (isUrl(source)) source = urlSource(source, options.fetch);
  if (!source || typeof source.read !== 'function') {
    throw new TypeError('openArchive: give a URL or an object with read(length, position)');
  }
  let size = await statedSize(source);
  const bytes = new ArchiveBytes(source, size);
  const want = size === undefined ? OPEN_READ_BYTES : Math.min(size, OPEN_READ_BYTES);
  const first = want > 0 ? await bytes.readSome(want, 0) : new Uint8Array(0);
  size ??= await statedSize(source);  // a URL's size comes with its first answer
  if (size === undefined && first.length < want) size = first.length;
  if (size === undefined && hasMagic(first, 'KOVS')) size = sequenceMemberSize(first);
  if (size === undefined) throw new ArchiveError('the source gives no size: give it a size property or stat()', 'IO');
  if (first.length < Math.min(size, want)) throw new ArchiveError('the source gave fewer bytes than its size', 'CHANGED');
  bytes.size = size;
  if (options.prefetchTables !== undefined) bytes.prefetchTables = options.prefetchTables;
  bytes.first = first.subarray(0, Math.min(first.length, size));
  if (hasMagic(first, 'KOVA')) return PlainArchive.open(bytes);
  if (hasMagic(first, 'KOVS')) return SequenceArchive.open(bytes);
  throw notArchive();
}
