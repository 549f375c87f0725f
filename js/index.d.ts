/** Bytes read: a Uint8Array (a Buffer is one), or { buffer, bytesRead } as node's FileHandle.read gives. */
export type ReadResult = Uint8Array | ArrayBuffer | { buffer: Uint8Array; bytesRead: number };

/** Bytes of an archive, read by position: a URL's Range requests, a file, a buffer. */
export interface ByteSource {
  /** Up to `length` bytes at `position` (fewer only at the end of the file). */
  read(length: number, position: number): Promise<ReadResult> | ReadResult;
  /** The archive's size in bytes, when known up front. */
  size?: number | bigint;
  /** Or a stat() that gives it. */
  stat?(): Promise<{ size: number | bigint }> | { size: number | bigint };
}

export interface OpenOptions {
  /** The fetch used for a URL (defaults to globalThis.fetch). */
  fetch?: typeof fetch;
  /** Bytes up to which the seek, check and exception tables are loaded whole at the first read (default 1 MiB; 0: in 64 KiB pages as needed). */
  prefetchTables?: number;
}

/** What the reader throws: code DAMAGED, NOT_ARCHIVE, NO_RANGE, IO, CHANGED, NO_INDEX, UNKNOWN_NAME or BAD_REGION. */
export class ArchiveError extends Error {
  code: string;
}

interface ArchiveBase {
  /** Bytes of the restored file. */
  readonly size: number;
  /** Bytes of the archive. */
  readonly archiveSize: number;
  /** Restored bytes [position, position + length), cut at the end of the file. */
  read(position: number, length: number): Promise<Uint8Array>;
}

/** vorn's archive: a value list and fixed-width codes; no checks. */
export interface PlainArchive extends ArchiveBase {
  readonly kind: 'plain';
}

/** The sequence archive: records and lines around the residues' codes; version 2 checks every block it reads. */
export interface SequenceArchive extends ArchiveBase {
  readonly kind: 'sequence';
  readonly version: 1 | 2;
  readonly layout: 'raw' | 'lines';
  /** The names samtools faidx gives the records (a header's first word), in the file's order. */
  getSequenceNames(): Promise<string[]>;
  getSequenceSizes(): Promise<Record<string, number>>;
  /** Bases of the record, or undefined for an unknown name. */
  getSequenceSize(name: string): Promise<number | undefined>;
  hasReferenceSequence(name: string): Promise<boolean>;
  /** Bases [start, end) of a record, 0-based, end excluded (default: the record's end), no line ends; undefined for an unknown name. */
  getSequence(name: string, start?: number, end?: number): Promise<string | undefined>;
  /** The bases of a region as samtools faidx reads it: "chr1", "chr1:100", "chr1:100-200" (1-based, inclusive), "{chr:1}:5-9". */
  getRegion(region: string): Promise<string>;
  /** The .fai text samtools faidx writes for the restored file. */
  getFai(): Promise<string>;
  /** The archive's checks apart from its blocks': the file's, the tables', the codes' zero fill. */
  verify(): Promise<void>;
}

export type Archive = PlainArchive | SequenceArchive;

/** Opens an archive at a URL (Range requests) or over a ByteSource. */
export function openArchive(source: string | URL | ByteSource, options?: OpenOptions): Promise<Archive>;

/** XXH3-64 (seed 0) of `length` bytes from `offset`. */
export function xxh3(bytes: Uint8Array, offset?: number, length?: number): bigint;
