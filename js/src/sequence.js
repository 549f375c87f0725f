// The sequence archive ("KOVS"): a file described by small tables around
// one embedded plain archive of its residues. Version 2 opens from one read
// (head and record index), and a read of a range loads the seek and check
// entries of its blocks (cached in pages), the slices of the case-run and
// exception tables they point to, and the codes of its residues, and
// compares each restored block with its check. Version 1 (no checks) is
// read by loading every table at open.

import { xxh3 } from './xxh3.js';
import { readLayout, restoredLength, decodeCodes, codeBytesOf, packedBytes, LONGEST_HEAD } from './codes.js';
import { damaged, notArchive } from './errors.js';
import { hasMagic } from './codes.js';
import { buildFaiIndex, formatFai, parseRegion, fetchRegion, TO_THE_END } from './region.js';

export const HEAD_SIZE = 160;
export const HEAD_SIZE_V1 = 96;
export const OPEN_READ_BYTES = 64 * 1024;
const SEEK_ENTRY = 24, CHECK_ENTRY = 8, EXCEPTION_ENTRY = 17, TAIL = 16;
const LONGEST_CASE_ENTRY = 20;       // two varints
const STEP_BYTES = 1 << 20;          // restored at a time by a long read
const FLAG_CRLF = 1, FLAG_UNTERMINATED = 2, FLAG_HEADERLESS = 4;
// Version 2: lines end both in LF and in CR LF, each header's and line
// run's end in the low bit of its length in the record index.
const FLAG_MIXED_ENDS = 8;
const MAX = Number.MAX_SAFE_INTEGER;

function u64n(p, at) {
  let v = 0n;
  for (let i = 7; i >= 0; i--) v = (v << 8n) | BigInt(p[at + i]);
  return v;
}
// A 64-bit field as a Number; one past 2^53 can't describe an archive.
function u64(p, at) {
  const lo = (p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (p[at + 3] << 24)) >>> 0;
  const hi = (p[at + 4] | (p[at + 5] << 8) | (p[at + 6] << 16) | (p[at + 7] << 24)) >>> 0;
  if (hi >= 0x200000) return Infinity;
  return hi * 4294967296 + lo;
}

// A LEB128 varint of at most 10 bytes at p[pos.at] before `end`: its value,
// or null when it is cut, too long, or (as no table can hold it) above 2^53.
function varint(p, pos, end) {
  let v = 0;
  for (let shift = 0; shift < 64 && pos.at < end; shift += 7) {
    const byte = p[pos.at++];
    if (shift === 63 && byte > 1) return null;
    v += (byte & 0x7f) * 2 ** shift;
    if ((byte & 0x80) === 0) return v > MAX ? Infinity : v;
  }
  return null;
}

const piecesOf = (length, shift) => Math.ceil(length / 2 ** shift);

function parseHead(p) {
  if (p.length < 4 || !hasMagic(p, 'KOVS')) throw notArchive();
  if (p.length < 8) throw damaged('the head is cut short');
  const h = { version: p[4], layout: p[5], flags: p[6], blockShift: p[7] };
  if ((h.version !== 1 && h.version !== 2) || p.length < (h.version === 1 ? HEAD_SIZE_V1 : HEAD_SIZE))
    throw damaged(h.version === 1 || h.version === 2 ? 'the head is cut short' : `unknown version ${h.version}`);
  if (h.version === 2 && xxh3(p, 0, 152) !== u64n(p, 152)) throw damaged('the head\'s check fails');
  if (h.layout > 1 || (h.flags & ~15) !== 0) throw damaged('unknown layout or flags');
  if ((h.flags & FLAG_MIXED_ENDS) !== 0 && (h.version === 1 || (h.flags & FLAG_CRLF) !== 0)) {
    throw damaged('mixed line ends with one line end');
  }
  if (h.version === 1 ? h.blockShift !== 0 : h.blockShift < 12 || h.blockShift > 24) throw damaged('bad block size');
  const names = ['length', 'residues', 'records', 'recordBytes', 'lineRuns', 'lineRunBytes', 'headerBytes',
    'caseRuns', 'caseBytes', 'exceptions', 'embeddedSize'];
  names.forEach((name, i) => { h[name] = u64(p, 8 + 8 * i); });
  if (h.version === 2) {
    h.exceptionValues = p.slice(104, 136);
    h.fill = p[136];
    h.seekShift = p[137];
    if (h.seekShift < h.blockShift || h.seekShift > 24) throw damaged('bad seek spacing');
    for (let i = 138; i < 152; i++) if (p[i] !== 0) throw damaged('reserved bytes are not zero');
  } else {
    h.exceptionValues = new Uint8Array(32);
    h.fill = -1;
  }
  if (h.layout === 0 && (h.flags !== 0 || h.records !== 0 || h.recordBytes !== 0 || h.lineRuns !== 0 ||
      h.lineRunBytes !== 0 || h.headerBytes !== 0 || h.caseRuns !== 0 || h.caseBytes !== 0 || h.residues !== h.length))
    throw damaged('a raw layout with line tables');
  if (h.records > h.recordBytes / 2 || h.lineRuns > h.lineRunBytes / 2 || h.caseRuns > h.caseBytes / 2)
    throw damaged('a count larger than its table');
  return h;
}

// The archive's size that the head gives (Infinity when it can't be one).
function sizeFromHead(h) {
  let total = (h.version === 1 ? HEAD_SIZE_V1 : HEAD_SIZE) + h.embeddedSize + h.recordBytes + h.lineRunBytes +
    h.headerBytes + h.caseBytes + h.exceptions * EXCEPTION_ENTRY;
  if (h.version === 2) {
    total += piecesOf(h.length, h.seekShift) * SEEK_ENTRY + piecesOf(h.length, h.blockShift) * CHECK_ENTRY + TAIL;
  }
  return total > MAX ? Infinity : total;
}

/** The size of the sequence archive whose head is at the start of `head`. */
export function sequenceMemberSize(head) {
  return sizeFromHead(parseHead(head));
}

// The index of the first of sorted `starts` after `x`.
function upperBound(starts, x) {
  let lo = 0, hi = starts.length;
  while (lo < hi) {
    const m = (lo + hi) >>> 1;
    if (starts[m] <= x) lo = m + 1; else hi = m;
  }
  return lo;
}

// apply(a, b, i) for the parts of the runs (sorted, apart) inside [first, end).
function forRunsIn(starts, lengths, first, end, apply) {
  let i = upperBound(starts, first);
  if (i > 0 && starts[i - 1] + lengths[i - 1] > first) i--;
  for (; i < starts.length && starts[i] < end; i++) {
    apply(Math.max(starts[i], first), Math.min(starts[i] + lengths[i], end), i);
  }
}

// Gives residues [first, first + dst.length) their exceptions and case;
// with a fill (0 to 255) the exceptions' places must hold it.
function applyRuns(runs, first, dst, fill) {
  const end = first + dst.length;
  let filled = true;
  forRunsIn(runs.exceptionStart, runs.exceptionLength, first, end, (a, b, i) => {
    if (fill >= 0) {
      for (let k = a - first; k < b - first; k++) if (dst[k] !== fill) filled = false;
    }
    dst.fill(runs.exceptionValue[i], a - first, b - first);
  });
  forRunsIn(runs.caseStart, runs.caseLength, first, end, (a, b) => {
    for (let k = a - first; k < b - first; k++) {
      const c = dst[k];
      if (c >= 0x41 && c <= 0x5a) dst[k] = c | 0x20;
    }
  });
  return filled;
}

const emptyRuns = () => ({ caseStart: [], caseLength: [], exceptionStart: [], exceptionLength: [], exceptionValue: [] });

// Exception entries at p[at...] into runs (those inside [first, end)); false
// when they are not sorted, apart and inside the residues.
function takeExceptions(p, at, count, residues, first, end, runs) {
  let previousEnd = 0;
  for (let i = 0; i < count; i++, at += EXCEPTION_ENTRY) {
    const start = u64(p, at), length = u64(p, at + 8);
    if (start < previousEnd || length === 0 || start > residues || length > residues - start) return false;
    previousEnd = start + length;
    if (start >= end) break;
    if (previousEnd <= first) continue;
    runs.exceptionStart.push(start);
    runs.exceptionLength.push(length);
    runs.exceptionValue.push(p[at + 16]);
  }
  return true;
}

export class SequenceArchive {
  constructor(bytes) {
    this.bytes = bytes;
    this.kind = 'sequence';
    this.archiveSize = bytes.size;
  }

  static async open(bytes) {
    const archive = new SequenceArchive(bytes);
    await archive.openHead();
    return archive;
  }

  async openHead() {
    const h = parseHead(this.bytes.first);
    if (sizeFromHead(h) !== this.bytes.size) throw damaged('its size is not the one its head gives');
    this.version = h.version;
    this.layout = h.layout === 1 ? 'lines' : 'raw';
    this.crlf = (h.flags & FLAG_CRLF) !== 0;
    this.mixedEnds = (h.flags & FLAG_MIXED_ENDS) !== 0;
    this.unterminated = (h.flags & FLAG_UNTERMINATED) !== 0;
    /** Bytes of the restored file. */
    this.size = h.length;
    this.residues = h.residues;
    this.embeddedSize = h.embeddedSize;
    this.caseRuns = h.caseRuns;
    this.caseBytes = h.caseBytes;
    this.exceptions = h.exceptions;
    this.exceptionValues = h.exceptionValues;
    this.fill = h.fill;
    if (h.version === 1) await this.openVersion1(h); else await this.openVersion2(h);
    this.buildPieces((h.flags & FLAG_HEADERLESS) !== 0, this.unterminated);
    // An archive that the opening read holds whole is verified whole.
    if (this.version === 2 && this.bytes.size <= OPEN_READ_BYTES) await this.verifyWhole();
  }

  setDecoder(layout, codesAt) {
    this.embedded = layout;
    this.codesAt = codesAt;
  }

  readRecordIndex(p, at, h) {
    this.records = [];
    this.lineRuns = [];
    const pos = { at };
    const pairs = (bytes, count, take) => {
      const end = pos.at + bytes;
      for (let i = 0; i < count; i++) {
        const a = varint(p, pos, end);
        const b = a === null ? null : varint(p, pos, end);
        if (b === null) return false;
        take(a, b);
      }
      return pos.at === end;
    };
    // Each header's and run's line end: the low bit of its length where the
    // lines end both ways, else the file's.
    const fileEnding = this.crlf ? 2 : 1;
    const split = (field) => (this.mixedEnds ? [Math.floor(field / 2), field % 2 === 1 ? 2 : 1] : [field, fileEnding]);
    const read = pairs(h.recordBytes, h.records, (field, runs) => {
      const [headerLength, headerEnding] = split(field);
      this.records.push({ headerLength, headerEnding, runs });
    }) &&
      pairs(h.lineRunBytes, h.lineRuns, (field, count) => {
        const [length, ending] = split(field);
        this.lineRuns.push({ length, count, ending });
      });
    if (!read) throw damaged('the record index does not hold its counts');
    this.headerText = p.slice(pos.at, pos.at + h.headerBytes);
  }

  async openVersion1(h) {
    const embeddedHead = await this.bytes.read(HEAD_SIZE_V1, Math.min(h.embeddedSize, LONGEST_HEAD));
    const layout = readLayout(embeddedHead, 0, h.embeddedSize);
    if (!layout) throw damaged('no embedded archive');
    const last = layout.codeBytes > 0 ? (await this.bytes.read(HEAD_SIZE_V1 + h.embeddedSize - 1, 1))[0] : 0;
    if (restoredLength(layout, last) !== h.residues) throw damaged('the embedded archive does not hold the residues');
    this.setDecoder(layout, HEAD_SIZE_V1 + layout.codesAt);
    const tablesAt = HEAD_SIZE_V1 + h.embeddedSize;
    const tables = await this.bytes.read(tablesAt, this.bytes.size - tablesAt);
    this.readRecordIndex(tables, 0, h);
    const runs = emptyRuns();
    const pos = { at: h.recordBytes + h.lineRunBytes + h.headerBytes };
    const end = pos.at + h.caseBytes;
    let caseEnd = 0;
    for (let i = 0; i < h.caseRuns; i++) {
      const gap = varint(tables, pos, end);
      const length = gap === null ? null : varint(tables, pos, end);
      if (length === null) throw damaged('the case-run table is cut');
      const start = caseEnd + gap;
      if (length === 0 || start > h.residues || length > h.residues - start) throw damaged('a case run outside the residues');
      runs.caseStart.push(start);
      runs.caseLength.push(length);
      caseEnd = start + length;
    }
    if (pos.at !== end) throw damaged('the case-run table does not hold its count');
    if (!takeExceptions(tables, end, h.exceptions, h.residues, 0, h.residues, runs)) throw damaged('bad exceptions');
    this.exceptionValues = new Uint8Array(32);
    for (const v of runs.exceptionValue) this.exceptionValues[v >> 3] |= 1 << (v & 7);
    this.allRuns = runs;
  }

  async openVersion2(h) {
    let first = this.bytes.first;
    const indexBytes = h.recordBytes + h.lineRunBytes + h.headerBytes;
    const embeddedAt = HEAD_SIZE + indexBytes;
    const need = embeddedAt + Math.min(h.embeddedSize, LONGEST_HEAD);
    if (need > first.length) {
      const more = await this.bytes.read(first.length, need - first.length);
      const whole = new Uint8Array(need);
      whole.set(first);
      whole.set(more, first.length);
      first = whole;
    }
    if (xxh3(first, HEAD_SIZE, indexBytes) !== u64n(first, 96)) throw damaged('the record index\'s check fails');
    this.readRecordIndex(first, HEAD_SIZE, h);
    const layout = readLayout(first, embeddedAt, h.embeddedSize);
    if (!layout || layout.codeBytes !== packedBytes(h.residues, layout.width))
      throw damaged('the embedded archive does not hold the residues');
    this.setDecoder(layout, embeddedAt + layout.codesAt);
    this.blockBytes = 2 ** h.blockShift;
    this.blocks = piecesOf(h.length, h.blockShift);
    this.seekBytes = 2 ** h.seekShift;
    this.seekPoints = piecesOf(h.length, h.seekShift);
    this.caseAt = embeddedAt + h.embeddedSize;
    this.exceptionsAt = this.caseAt + h.caseBytes;
    this.seekTableAt = this.exceptionsAt + h.exceptions * EXCEPTION_ENTRY;
    this.checkTableAt = this.seekTableAt + this.seekPoints * SEEK_ENTRY;
    this.tailAt = this.checkTableAt + this.blocks * CHECK_ENTRY;
  }

  // The stretches of the restored file: header lines, and runs of lines of
  // one length; each record's place in the file and among the residues.
  buildPieces(headerless, unterminated) {
    const pieces = [];
    this.pieces = pieces;
    if (this.layout === 'raw') {
      if (this.size > 0) pieces.push({ at: 0, size: this.size, residueAt: 0, header: false, lineLength: this.size, lines: 1, ending: 0 });
      this.pieceStarts = [0];
      return;
    }
    const records = this.records;
    if (headerless && (records.length === 0 || records[0].runs === 0)) throw damaged('a headerless first record without lines');
    if (unterminated && records.length === 0) throw damaged('no records');
    let at = 0, residue = 0, headerAt = 0, run = 0;
    for (let r = 0; r < records.length; r++) {
      const record = records[r];
      record.hasHeader = !(headerless && r === 0);
      record.at = at;
      record.residueAt = residue;
      if (!record.hasHeader && record.headerLength !== 0) throw damaged('a header length without a header');
      if (record.hasHeader) {
        if (record.headerLength > this.headerText.length - headerAt) throw damaged('header text past its table');
        record.headerAt = headerAt;
        const ending = record.headerEnding;
        const size = 1 + record.headerLength + ending;
        pieces.push({ at, size, residueAt: residue, header: true, headerAt, ending });
        headerAt += record.headerLength;
        at += size;
      }
      record.sequenceAt = at;
      if (record.runs > this.lineRuns.length - run) throw damaged('line runs past their table');
      record.firstRun = run;
      for (let i = 0; i < record.runs; i++, run++) {
        const lines = this.lineRuns[run];
        if (lines.count === 0) throw damaged('a line run of no lines');
        const ending = lines.ending;
        const size = (lines.length + ending) * lines.count;
        pieces.push({ at, size, residueAt: residue, header: false, lineLength: lines.length, lines: lines.count, ending });
        residue += lines.length * lines.count;
        at += size;
        if (at > MAX || residue > MAX) throw damaged('line runs larger than the file');
      }
      record.residues = residue - record.residueAt;
      record.end = at;
    }
    if (headerAt !== this.headerText.length || run !== this.lineRuns.length || residue !== this.residues)
      throw damaged('the record index does not describe the residues');
    if (unterminated) {
      const last = pieces[pieces.length - 1];
      const ending = last.ending;
      if (!last.header && last.lines > 1) {
        const line = { ...last };
        last.lines--;
        last.size -= last.lineLength + ending;
        line.at = last.at + last.size;
        line.residueAt = last.residueAt + last.lines * last.lineLength;
        line.lines = 1;
        pieces.push(line);
      }
      const end = pieces[pieces.length - 1];
      end.ending = 0;
      end.size -= ending;
      at -= ending;
      records[records.length - 1].end = at;
      if (end.size === 0) pieces.pop();
    }
    if (at !== this.size) throw damaged('the record index does not describe the file');
    this.pieceStarts = pieces.map((p) => p.at);
  }

  pieceAt(offset) {
    return upperBound(this.pieceStarts, offset) - 1;
  }

  /** The residues before byte `offset` of the file. */
  residueAt(offset) {
    if (offset >= this.size) return this.residues;
    const p = this.pieces[this.pieceAt(offset)];
    if (p.header) return p.residueAt;
    const stride = p.lineLength + p.ending;
    const q = offset - p.at;
    return p.residueAt + Math.floor(q / stride) * p.lineLength + Math.min(q % stride, p.lineLength);
  }

  // Residues [first, first + n) as stored (before case and exceptions).
  async decodeResidues(first, n) {
    const out = new Uint8Array(n);
    if (n === 0) return out;
    const [a, b] = codeBytesOf(first, n, this.embedded.width);
    const packed = await this.bytes.read(this.codesAt + a, b - a);
    decodeCodes(this.embedded, packed, first, n, out);
    return out;
  }

  // Writes file bytes [offset, offset + n) from their residues into dst.
  scatter(offset, n, residues, dst) {
    let i = this.pieceAt(offset), r = 0, d = 0;
    while (n > 0) {
      const p = this.pieces[i++];
      let q = offset - p.at;
      let take = Math.min(n, p.size - q);
      offset += take;
      n -= take;
      if (p.header) {
        const textEnd = 1 + (p.size - 1 - p.ending);
        for (; take > 0; take--, q++) {
          if (q === 0) dst[d++] = 0x3e;
          else if (q < textEnd) dst[d++] = this.headerText[p.headerAt + q - 1];
          else dst[d++] = p.ending === 2 && q === textEnd ? 0x0d : 0x0a;
        }
        continue;
      }
      const stride = p.lineLength + p.ending;
      while (take > 0) {
        const column = q % stride;
        if (column < p.lineLength) {
          const k = Math.min(p.lineLength - column, take);
          dst.set(residues.subarray(r, r + k), d);
          r += k;
          d += k;
          q += k;
          take -= k;
        } else {
          dst[d++] = p.ending === 2 && column === p.lineLength ? 0x0d : 0x0a;
          q++;
          take--;
        }
      }
    }
  }

  async readSeekEntries(first, count) {
    const bytes = await this.bytes.cached(this.seekTableAt + first * SEEK_ENTRY, count * SEEK_ENTRY);
    const entries = [];
    for (let i = 0; i < count; i++) {
      const at = i * SEEK_ENTRY;
      const e = { caseAt: u64(bytes, at), caseEnd: u64(bytes, at + 8), exception: u64(bytes, at + 16) };
      if (e.caseAt > this.caseBytes || e.caseEnd > this.residues || e.exception > this.exceptions)
        throw damaged('a seek entry outside its tables');
      entries.push(e);
    }
    return entries;
  }

  async readChecks(first, count) {
    const bytes = await this.bytes.cached(this.checkTableAt + first * CHECK_ENTRY, count * CHECK_ENTRY);
    const checks = [];
    for (let i = 0; i < count; i++) checks.push(u64n(bytes, i * CHECK_ENTRY));
    return checks;
  }

  // The case runs and exceptions among residues [first, end), from the
  // table slices that the seek entries `from` and `to` (null: the end) bound.
  async loadRuns(from, to, first, end) {
    const runs = emptyRuns();
    const caseTo = to ? Math.min(this.caseBytes, to.caseAt + LONGEST_CASE_ENTRY) : this.caseBytes;
    const exceptionTo = to ? Math.min(this.exceptions, to.exception + 1) : this.exceptions;
    if (from.caseAt > caseTo || from.exception > exceptionTo) throw damaged('seek entries out of order');
    const [cases, exceptions] = await Promise.all([
      caseTo > from.caseAt ? this.bytes.read(this.caseAt + from.caseAt, caseTo - from.caseAt) : null,
      exceptionTo > from.exception
        ? this.bytes.cached(this.exceptionsAt + from.exception * EXCEPTION_ENTRY, (exceptionTo - from.exception) * EXCEPTION_ENTRY)
        : null,
    ]);
    if (cases) {
      const tableEnd = cases.length;
      const cutFrom = to ? to.caseAt - from.caseAt : tableEnd;
      const pos = { at: 0 };
      let caseEnd = from.caseEnd;
      while (pos.at < tableEnd) {
        const entry = pos.at;
        const gap = varint(cases, pos, tableEnd);
        const length = gap === null ? null : varint(cases, pos, tableEnd);
        if (length === null) {
          if (entry >= cutFrom && caseTo < this.caseBytes) break;
          throw damaged('a case run cut short');
        }
        const start = caseEnd + gap;
        if (length === 0 || start > this.residues || length > this.residues - start) throw damaged('a case run outside the residues');
        if (start >= end) break;
        caseEnd = start + length;
        if (caseEnd <= first) continue;
        runs.caseStart.push(start);
        runs.caseLength.push(length);
      }
    }
    if (exceptions && !takeExceptions(exceptions, 0, exceptionTo - from.exception, this.residues, first, end, runs))
      throw damaged('bad exceptions');
    return runs;
  }

  // Version 2: file bytes [offset, offset + n) from whole blocks, each
  // compared with its check.
  async readBlocks(offset, n) {
    const out = new Uint8Array(n);
    const B = this.blockBytes;
    const stepBlocks = Math.min(STEP_BYTES / B, Math.ceil(n / B) + 1);
    if (this.tailAt + TAIL - this.exceptionsAt <= this.bytes.prefetchTables) await this.bytes.prefetch(this.exceptionsAt, this.tailAt);
    let d = 0;
    while (n > 0) {
      const first = Math.floor(offset / B);
      const last = Math.floor((offset + n - 1) / B);
      const end = Math.min(last + 1, first + stepBlocks);
      const spanAt = first * B;
      const spanEnd = Math.min(end * B, this.size);
      const seekFirst = Math.floor(spanAt / this.seekBytes);
      const seekAfter = Math.ceil(spanEnd / this.seekBytes);
      const more = seekAfter < this.seekPoints;
      const r0 = this.residueAt(spanAt), r1 = this.residueAt(spanEnd);
      // The codes, the checks and (once the seek entries are in) the table
      // slices are asked for at once: a region's requests overlap.
      const runsOf = this.readSeekEntries(seekFirst, seekAfter - seekFirst + (more ? 1 : 0))
        .then((seeks) => this.loadRuns(seeks[0], more ? seeks[seeks.length - 1] : null, r0, r1));
      const [runs, checks, residues] = await Promise.all([runsOf, this.readChecks(first, end - first), this.decodeResidues(r0, r1 - r0)]);
      if (!applyRuns(runs, r0, residues, this.fill)) throw damaged('an exception\'s place does not hold the fill');
      const span = new Uint8Array(spanEnd - spanAt);
      this.scatter(spanAt, span.length, residues, span);
      for (let j = first; j < end; j++) {
        const at = j * B - spanAt;
        const bytes = Math.min(B, this.size - j * B);
        if (xxh3(span, at, bytes) !== checks[j - first]) throw damaged(`block ${j} (file bytes ${j * B} to ${j * B + bytes}) fails its check`);
      }
      const take = Math.min(n, spanEnd - offset);
      out.set(span.subarray(offset - spanAt, offset - spanAt + take), d);
      offset += take;
      d += take;
      n -= take;
    }
    return out;
  }

  // Version 1: no checks; every run is in memory.
  async readUnchecked(offset, n) {
    const out = new Uint8Array(n);
    for (let d = 0; d < n;) {
      const step = Math.min(n - d, STEP_BYTES);
      const first = this.residueAt(offset + d), end = this.residueAt(offset + d + step);
      const residues = await this.decodeResidues(first, end - first);
      applyRuns(this.allRuns, first, residues, -1);
      this.scatter(offset + d, step, residues, out.subarray(d, d + step));
      d += step;
    }
    return out;
  }

  /** Restored bytes [position, position + length), cut at the end; verified (version 2). */
  async read(position, length) {
    const from = Math.min(Math.max(0, Math.floor(Number(position)) || 0), this.size);
    const n = Math.max(0, Math.min(Math.floor(Number(length)) || 0, this.size - from));
    if (n === 0) return new Uint8Array(0);
    return this.version === 2 ? this.readBlocks(from, n) : this.readUnchecked(from, n);
  }

  /**
   * The archive's own checks, apart from its blocks' (which every read
   * verifies): the file's check (of its length and the block checks), the
   * check of every byte but the packed codes, and the codes' zero fill.
   */
  async verify() {
    if (this.version !== 2) return;
    const tail = await this.bytes.read(this.tailAt, TAIL);
    const checks = await this.bytes.read(this.checkTableAt, this.tailAt - this.checkTableAt);
    const file = new Uint8Array(8 + checks.length);
    let length = this.size;
    for (let i = 0; i < 8; i++, length = Math.floor(length / 256)) file[i] = length % 256;
    file.set(checks, 8);
    if (xxh3(file) !== u64n(tail, 0)) throw damaged('the file\'s check fails');
    const head = await this.bytes.read(0, this.codesAt);
    const rest = await this.bytes.read(this.caseAt, this.tailAt - this.caseAt);
    const described = new Uint8Array(head.length + rest.length);
    described.set(head);
    described.set(rest, head.length);
    if (xxh3(described) !== u64n(tail, 8)) throw damaged('the check of its tables fails');
    const used = ((this.residues % 8) * this.embedded.width) % 8;
    if (this.embedded.codeBytes > 0 && used !== 0) {
      const last = (await this.bytes.read(this.codesAt + this.embedded.codeBytes - 1, 1))[0];
      if ((last & ((1 << (8 - used)) - 1)) !== 0) throw damaged('the codes\' last byte has bits set past its codes');
    }
  }

  async verifyWhole() {
    await this.verify();
    for (let at = 0; at < this.size; at += STEP_BYTES) await this.readBlocks(at, Math.min(STEP_BYTES, this.size - at));
  }

  /** The index samtools faidx builds for the restored file (built once, on first use). */
  faiIndex() {
    this.index ??= buildFaiIndex(this);
    return this.index;
  }

  /** The .fai text samtools faidx writes for the restored file. */
  async getFai() {
    return formatFai(await this.faiIndex());
  }

  /** The names of the records, in the file's order (each name once). */
  async getSequenceNames() {
    return (await this.faiIndex()).entries.map((e) => e.name);
  }

  /** An object from each name to its number of bases. */
  async getSequenceSizes() {
    return Object.fromEntries((await this.faiIndex()).entries.map((e) => [e.name, e.length]));
  }

  /** The bases of the record `name`, or undefined when there is none. */
  async getSequenceSize(name) {
    const index = await this.faiIndex();
    const entry = index.byName.get(name);
    return entry === undefined ? undefined : index.entries[entry].length;
  }

  /** Whether a record is called `name`. */
  async hasReferenceSequence(name) {
    return (await this.faiIndex()).byName.has(name);
  }

  /**
   * Bases [start, end) of the record `name` (0-based, end excluded, cut at
   * the record's end; end defaults to it), without line ends; undefined
   * for an unknown name.
   */
  async getSequence(name, start = 0, end = undefined) {
    const index = await this.faiIndex();
    const entry = index.byName.get(name);
    if (entry === undefined) return undefined;
    const e = index.entries[entry];
    const from = BigInt(Math.max(0, Math.floor(Number(start) || 0)));
    const to = end === undefined || end === null ? TO_THE_END : BigInt(Math.max(0, Math.floor(Number(end))));
    if (to <= from) return '';
    return (await fetchRegion(this, e, from, to)).bases;
  }

  /** The bases of a region in samtools' syntax ("chr1:100-200", 1-based, inclusive). */
  async getRegion(region) {
    const index = await this.faiIndex();
    const span = parseRegion(String(region), index);
    return (await fetchRegion(this, index.entries[span.entry], span.begin, span.end)).bases;
  }
}
