// Regions by name, as samtools faidx has them for the file the archive
// restores: its index (the .fai lines: name, bases, offset, line bases,
// line bytes), its region syntax (NAME, NAME:BEG, NAME:BEG-END, 1-based and
// inclusive, commas in numbers, {NAME} for a name with a colon), and the
// bases it prints for a region (the graphic bytes from the region's first
// base on, by the record's line layout, not past the record).

import { ArchiveError } from './errors.js';

const isGraph = (c) => c > 0x20 && c < 0x7f;
const isSpace = (c) => c === 0x20 || (c >= 0x09 && c <= 0x0d);
const isDigit = (c) => c >= '0' && c <= '9';
const utf8 = new TextDecoder('utf-8');

// The name samtools takes from a header line: its first word.
function nameOf(text) {
  let from = 0;
  while (from < text.length && isSpace(text[from])) from++;
  let to = from;
  while (to < text.length && !isSpace(text[to])) to++;
  return utf8.decode(text.subarray(from, to));
}

/** A file that samtools would not index, or a region it refuses. */
export function regionError(message, code = 'REGION') {
  return new ArchiveError(message, code);
}

function anyNonGraphicValue(archive) {
  for (let i = 0; i < archive.embedded.entries; i++) if (!isGraph(archive.embedded.list[i])) return true;
  for (let v = 0; v < 256; v++) if (!isGraph(v) && (archive.exceptionValues[v >> 3] >> (v & 7)) & 1) return true;
  return false;
}

// Graphic bytes of each sequence line of a record (for records whose
// residues may hold other bytes), from its restored lines.
async function lineBases(archive, record) {
  const bytes = await archive.read(record.sequenceAt, record.end - record.sequenceAt);
  const counts = [];
  let at = 0;
  for (let k = 0; k < record.runs; k++) {
    const run = archive.lineRuns[record.firstRun + k];
    for (let line = 0; line < run.count; line++) {
      let bases = 0;
      for (let i = at; i < at + run.length; i++) bases += isGraph(bytes[i]);
      counts.push(bases);
      at += run.length + run.ending;
    }
  }
  return counts;
}

/**
 * The index samtools faidx builds for the file: entries in the file's
 * order, the first entry of each name. Throws (code NO_INDEX) where
 * samtools refuses the file.
 */
export async function buildFaiIndex(archive) {
  if (archive.layout !== 'lines' || archive.records.length === 0) throw regionError('no FASTA records: the archive holds no records to read by name', 'NO_INDEX');
  const counted = anyNonGraphicValue(archive);
  const records = archive.records;
  const entries = [];
  const byName = new Map();
  let lastHadSequence = false;
  for (let r = 0; r < records.length; r++) {
    const record = records[r];
    const lastRecord = r + 1 === records.length;
    const entry = { name: '', length: 0, offset: record.sequenceAt, lineBases: 0, lineWidth: 0, end: record.end };
    if (record.hasHeader) entry.name = nameOf(archive.headerText.subarray(record.headerAt, record.headerAt + record.headerLength));
    let inSequence = record.hasHeader;
    let hadSequence = false;
    const bases = counted ? await lineBases(archive, record) : null;
    let lineIndex = 0;
    for (let k = 0; k < record.runs; k++) {
      const run = archive.lineRuns[record.firstRun + k];
      for (let line = 0; line < run.count; line++, lineIndex++) {
        const fileLastLine = lastRecord && k + 1 === record.runs && line + 1 === run.count;
        const terminated = !(fileLastLine && archive.unterminated);
        const ending = run.ending;
        const bytes = run.length + (terminated ? ending : 1);
        const blank = run.length === 0 && terminated && (ending === 1 || !inSequence);
        const lineBaseCount = bases ? bases[lineIndex] : run.length;
        if (!inSequence) {
          if (blank) continue;
          throw regionError('a sequence line outside a record', 'NO_INDEX');
        }
        if (blank) {
          inSequence = false;
          continue;
        }
        hadSequence = true;
        entry.length += lineBaseCount;
        if (entry.lineWidth === 0) {
          entry.lineWidth = bytes;
          entry.lineBases = lineBaseCount;
        } else if (entry.lineWidth > bytes) {
          inSequence = false;
        } else if (entry.lineWidth < bytes) {
          throw regionError(`different line length in sequence '${entry.name}'`, 'NO_INDEX');
        }
        // The run's lines after its second change nothing but the bases.
        if (line === 1 && run.count > 3) {
          const skipped = run.count - 3;
          if (inSequence) {
            if (bases) for (let i = 1; i <= skipped; i++) entry.length += bases[lineIndex + i];
            else entry.length += skipped * run.length;
          }
          line += skipped;
          lineIndex += skipped;
        }
      }
    }
    lastHadSequence = hadSequence;
    if (!hadSequence || byName.has(entry.name)) continue;
    byName.set(entry.name, entries.length);
    entries.push(entry);
  }
  if (!lastHadSequence) throw regionError('the last record has no sequence', 'NO_INDEX');
  return { entries, byName };
}

/** The .fai text of the index. */
export function formatFai(index) {
  return index.entries.map((e) => `${e.name}\t${e.length}\t${e.offset}\t${e.lineBases}\t${e.lineWidth}\n`).join('');
}

const MOST = 9223372036854775807n / 10n - 10n;
export const TO_THE_END = 9223372036854775807n;

/** The number samtools reads at the start of `text`: [value (BigInt), characters used]. */
export function parseRegionNumber(text) {
  let i = 0;
  while (i < text.length && isSpace(text.charCodeAt(i))) i++;
  let negative = false;
  if (text[i] === '+' || text[i] === '-') negative = text[i++] === '-';
  let n = 0n, digits = 0, decimals = 0;
  const push = (c) => { n = n > MOST ? n : n * 10n + BigInt(c.charCodeAt(0) - 48); };
  while (i < text.length && (isDigit(text[i]) || text[i] === ',')) {
    if (text[i] !== ',') {
      digits++;
      push(text[i]);
    }
    i++;
  }
  if (text[i] === '.') {
    i++;
    while (i < text.length && isDigit(text[i])) {
      decimals++;
      digits++;
      push(text[i++]);
    }
  }
  let e = 0;
  const c = text[i];
  if (c === 'e' || c === 'E') {
    i++;
    let negativeE = false;
    if (text[i] === '+' || text[i] === '-') negativeE = text[i++] === '-';
    while (i < text.length && isDigit(text[i])) {
      e = e > 1000 ? e : e * 10 + (text.charCodeAt(i) - 48);
      i++;
    }
    if (negativeE) e = -e;
  } else if (c === 'k' || c === 'K') { e += 3; i++; }
  else if (c === 'm' || c === 'M') { e += 6; i++; }
  else if (c === 'g' || c === 'G') { e += 9; i++; }
  e -= decimals;
  for (; e > 0; e--) n = n > MOST ? n : n * 10n;
  for (; e < 0; e++) n /= 10n;
  return [negative ? -n : n, digits > 0 ? i : 0];
}

/**
 * Parses `text` as samtools faidx reads a region: { entry, begin, end },
 * 0-based [begin, end) as BigInts (begin -1: samtools reads it as empty).
 * Throws with code UNKNOWN_NAME or BAD_REGION.
 */
export function parseRegion(text, index) {
  const find = (name) => index.byName.get(name);
  const unknown = (why) => regionError(`${text}: ${why}`, 'UNKNOWN_NAME');
  const bad = (why) => regionError(`${text}: ${why}`, 'BAD_REGION');
  let name = text;
  let colon = -1;
  let quoted = false;
  if (text.startsWith('{')) {
    const close = text.indexOf('}');
    if (close < 0) throw bad('unmatched brace');
    quoted = true;
    if (close + 1 < text.length && text[close + 1] === ':') {
      colon = close + 1;
      name = text.slice(1, close);
    } else {
      name = text.slice(1, text.length - 1);
    }
  } else {
    colon = text.lastIndexOf(':');
  }
  if (colon < 0) {
    const entry = find(name);
    if (entry === undefined) throw unknown('no sequence of that name');
    return { entry, begin: 0n, end: TO_THE_END };
  }
  if (!quoted) {
    const entry = find(text);
    if (entry !== undefined) {
      if (find(text.slice(0, colon)) !== undefined) {
        throw bad(`ambiguous: write {${text}} or {${text.slice(0, colon)}}${text.slice(colon)}`);
      }
      return { entry, begin: 0n, end: TO_THE_END };
    }
    name = text.slice(0, colon);
  }
  const entry = find(name);
  if (entry === undefined) throw unknown('no sequence of that name');
  const coordinates = text.slice(colon + 1);
  let [begin, used] = parseRegionNumber(coordinates);
  begin -= 1n;
  let rest = coordinates.slice(used);
  let end = TO_THE_END;
  const unexpected = (what) => bad(`unexpected "${what}" after the region`);
  if (begin < 0n) {
    if (begin !== -1n && rest.startsWith('-') && coordinates.length > 0) throw bad('coordinates must be above 0');
    if (rest.length === 0 || isDigit(rest[0]) || rest[0] === ',') {
      return { entry, begin: 0n, end: begin === -1n ? TO_THE_END : -(begin + 1n) };
    }
    if (begin < -1n) throw unexpected(rest);
  }
  if (rest.length > 0) {
    if (rest[0] !== '-') throw unexpected(rest);
    [end, used] = parseRegionNumber(rest.slice(1));
    rest = rest.slice(1 + used);
    if (rest.length > 0 && rest[0] !== ',') throw unexpected(rest);
  }
  if (end === 0n) end = TO_THE_END;
  if (begin >= end) throw unknown('the region ends before it begins');
  return { entry, begin, end };
}

/**
 * The bases of entry [begin, end) (clipped to the entry), as samtools
 * fetches them: a string, and whether the end was past the entry's length.
 */
export async function fetchRegion(archive, entry, begin, end) {
  const length = BigInt(entry.length);
  const truncated = end !== TO_THE_END && end > length;
  let b = begin < length ? begin : length;
  const e = end < length ? end : length;
  if (b > e) b = e;
  if (b < 0n || b === e || entry.lineBases === 0) return { bases: '', truncated };
  const first = Number(b);
  let at = entry.offset + Math.floor(first / entry.lineBases) * entry.lineWidth + (first % entry.lineBases);
  let wanted = Number(e - b);
  const out = new Uint8Array(wanted);
  let got = 0;
  const STEP = 1 << 20;
  while (wanted > 0 && at < entry.end) {
    const lineSpan = Math.floor(wanted / entry.lineBases) * entry.lineWidth + entry.lineWidth;
    const step = Math.min(lineSpan, STEP, entry.end - at);
    const bytes = await archive.read(at, step);
    at += step;
    let kept = 0;
    for (let i = 0; i < step && kept < wanted; i++) {
      if (isGraph(bytes[i])) out[got + kept++] = bytes[i];
    }
    got += kept;
    wanted -= kept;
  }
  return { bases: latin(out.subarray(0, got)), truncated };
}

// Bytes of 0x21 to 0x7E as a string.
function latin(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  return s;
}
