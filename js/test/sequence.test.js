// Archives that kova writes, read back: byte ranges against the original
// file and kova -b, regions against samtools faidx and kova --region, the
// .fai against samtools', in each layout kova writes (LF, CR LF, a last
// line without its end, the plain kind, a file that is not FASTA), and
// the version 1 fixtures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openArchive } from '../src/index.js';
import {
  KOVA, run, scratch, compress, fasta, fileSource, bufferSource, random, writeFileSync, readFileSync, join, fixtures,
} from './helpers.js';

const dir = scratch();

function write(name, text) {
  const file = join(dir, name);
  writeFileSync(file, text);
  return file;
}

// Two records past a seek point (64 KiB) and several check blocks (16 KiB),
// a record of other line width, one whose name holds a colon beside the name
// before it, and a short one.
const genome = write('genome.fa', fasta([
  { name: 'chr1 the first', length: 150000 },
  { name: 'chr2', length: 70001, width: 70 },
  { name: 'chrM', length: 16569 },
  { name: 'x:1-5', length: 1000 },
  { name: 'x', length: 500 },
  { name: 'y', length: 7, width: 7 },
]));

// Sequence lines with a space or a tab among the bases: samtools counts
// only the graphic bytes as bases (the line keeps its width in bytes).
function withBlanks(text) {
  return text.split('\n').map((line, i) => {
    if (line.startsWith('>') || line.length < 30) return line;
    if (i % 37 === 5) return `${line.slice(0, 20)} ${line.slice(21)}`;
    if (i % 51 === 7) return `${line.slice(0, 10)}\t${line.slice(11)}`;
    return line;
  }).join('\n');
}

const layouts = [
  ['spaces and tabs', write('blanks.fa', withBlanks(fasta([{ name: 'r0 x', length: 24000 }, { name: 'r1', length: 30000 }], { seed: 5 })))],
  ['LF', genome],
  ['CR LF', write('crlf.fa', fasta([{ name: 'a', length: 40000 }, { name: 'b', length: 3000, width: 50 }], { seed: 3, crlf: true }))],
  ['no last line end', write('open.fa', fasta([{ name: 'a', length: 20000 }, { name: 'b', length: 1234 }], { seed: 4, unterminated: true }))],
  // Records whose lines end in LF, then in CR LF: each run keeps its end.
  ['LF and CR LF', write('mixed.fa', fasta([{ name: 'a', length: 20000 }], { seed: 6 }) +
    fasta([{ name: 'b', length: 30000, width: 70 }], { seed: 7, crlf: true }))],
];

const REGIONS = ['chr1', 'chr1:1-1', 'chr1:100-200', 'chr1:1,000-2,000', 'chr1:16380-16390', 'chr1:65530-65540',
  'chr1:60-61', 'chr1:149990-', 'chr1:149990-160000', 'chr2:69990-80000', 'chr2:1-70', 'chr2:71-71', 'chrM:16500',
  '{x:1-5}:3-7', '{x:1-5}', 'x:2-9', 'x', 'y:1-7', 'y:3', 'chr1:-5', 'chr1:1k-1.5k', 'chr1:2e3-2.01e3', 'chr1:0-10'];
const BAD_REGIONS = ['nope', 'chr1:20-10', 'x:1-5', '{chr1', 'chr1:5x', 'chr1:-3-5'];

// The bases samtools faidx prints for a region, its lines joined.
function samtools(file, region) {
  const r = run('samtools', ['faidx', file, region]);
  return { status: r.status, bases: r.stdout.toString().split('\n').slice(1).join('') };
}

async function open(file) {
  const source = fileSource(file);
  return openArchive(source);
}

for (const [name, file] of layouts) {
  test(`byte ranges of the ${name} layout are the file's and kova -b's`, async () => {
    const archiveFile = compress(file);
    const archive = await open(archiveFile);
    assert.equal(archive.kind, 'sequence');
    assert.equal(archive.layout, 'lines');
    const original = readFileSync(file);
    assert.equal(archive.size, original.length);
    assert.deepEqual(Buffer.from(await archive.read(0, archive.size)), original);
    const next = random(9);
    const ranges = [[0, 1], [16383, 2], [16384, 16384], [65535, 3], [65536, 100], [original.length - 5, 5],
      [original.length - 5, 50], [original.length, 10], [0, 0]];
    for (let i = 0; i < 20; i++) ranges.push([Math.floor(next() * original.length), Math.floor(next() * 40000)]);
    for (const [position, length] of ranges) {
      const got = Buffer.from(await archive.read(position, length));
      assert.deepEqual(got, original.subarray(position, position + length), `${position}:${length}`);
      if (position < original.length && length > 0) {
        const kova = run(KOVA, ['-b', `${position}:${Math.min(length, original.length - position)}`, archiveFile]);
        assert.equal(kova.status, 0, kova.stderr);
        assert.deepEqual(got, kova.stdout, `kova -b ${position}:${length}`);
      }
    }
  });

  test(`the ${name} layout's .fai and regions are samtools'`, async () => {
    const archive = await open(compress(file));
    assert.equal(run('samtools', ['faidx', file]).status, 0);
    assert.equal(await archive.getFai(), readFileSync(`${file}.fai`, 'utf8'));
    const fai = readFileSync(`${file}.fai`, 'utf8').trim().split('\n').map((line) => line.split('\t'));
    assert.deepEqual(await archive.getSequenceNames(), fai.map((f) => f[0]));
    for (const [seq, length] of fai) {
      assert.equal(await archive.getSequenceSize(seq), Number(length));
      const expected = samtools(file, `{${seq}}`).bases;
      assert.equal(await archive.getRegion(`{${seq}}`), expected);
      assert.equal(await archive.getSequence(seq), expected);
      // 0-based [start, end) is samtools' 1-based start + 1 to end.
      for (const [start, end] of [[5, 17], [Number(length) - 3, Number(length) + 100], [59, 121]]) {
        assert.equal(await archive.getSequence(seq, start, end), samtools(file, `{${seq}}:${start + 1}-${end}`).bases, `${seq} ${start} ${end}`);
      }
    }
  });
}

test('regions are those samtools faidx and kova --region print; refused where they refuse', async () => {
  const archiveFile = compress(genome);
  const archive = await open(archiveFile);
  for (const region of REGIONS) {
    const expected = samtools(genome, region);
    assert.equal(expected.status, 0, region);
    assert.equal(await archive.getRegion(region), expected.bases, region);
    const kova = run(KOVA, ['--region', region, archiveFile]);
    assert.equal(kova.stdout.toString().split('\n').slice(1).join(''), expected.bases, `kova --region ${region}`);
  }
  for (const region of BAD_REGIONS) {
    assert.notEqual(run(KOVA, ['--region', region, archiveFile]).status, 0, region);
    await assert.rejects(archive.getRegion(region), /./, region);
  }
});

test('getSequence as the genome browsers\' readers have it', async () => {
  const archive = await open(compress(genome));
  const chr2 = samtools(genome, 'chr2').bases;
  assert.equal(await archive.getSequence('chr2', 0, 10), chr2.slice(0, 10));
  assert.equal(await archive.getSequence('chr2', 69, 141), chr2.slice(69, 141));
  assert.equal(await archive.getSequence('chr2', 100, 100), '');
  assert.equal(await archive.getSequence('chr2', 200, 100), '');
  assert.equal(await archive.getSequence('chr2', 69990), chr2.slice(69990));
  assert.equal(await archive.getSequence('chr1 the first', 0, 5), undefined);  // the name is the first word
  assert.equal(await archive.getSequence('nope', 0, 5), undefined);
  assert.equal(await archive.getSequenceSize('nope'), undefined);
});

test('the version 1 fixtures restore their files', async () => {
  for (const [archiveName, original] of [['sequence-v1-lines.kova', 'v1-lines.fa'], ['sequence-v1-raw.kova', 'v1-raw.txt']]) {
    const archive = await open(join(fixtures, archiveName));
    assert.equal(archive.kind, 'sequence');
    assert.equal(archive.version, 1);
    const bytes = readFileSync(join(fixtures, original));
    assert.deepEqual(Buffer.from(await archive.read(0, archive.size)), bytes, archiveName);
    assert.deepEqual(Buffer.from(await archive.read(7, 30)), bytes.subarray(7, 37), archiveName);
  }
  const lines = await open(join(fixtures, 'sequence-v1-lines.kova'));
  const fa = join(fixtures, 'v1-lines.fa');
  const fai = join(dir, 'v1.fai');
  if (run('samtools', ['faidx', '--fai-idx', fai, fa]).status === 0) {
    assert.equal(await lines.getFai(), readFileSync(fai, 'utf8'));
  }
});

test('plain archives and files that are not FASTA read back whatever kind kova picks', async () => {
  const next = random(5);
  const text = Array.from({ length: 30000 }, () => '0123456789,\n'[Math.floor(next() * 12)]).join('') + 'zq';
  // Sixteen common values and ten rare ones: 4-bit codes with exceptions in the raw layout.
  const common = Array.from({ length: 300000 }, () => '0123456789abcdef'[Math.floor(next() * 16)]);
  'xyzQRSTUVW'.split('').forEach((c, i) => { for (let k = 0; k < 5; k++) common[1000 + i * 29000 + k * 7] = c; });
  const inputs = [
    [write('digits.txt', text), []],
    [write('sixteen.txt', common.join('')), []],
    [write('plain.fa', readFileSync(genome, 'latin1').slice(0, 50000)), ['--plain']],
    [write('tiny.txt', 'hello\n'), []],
    [write('one.txt', 'aaaaaaa'), ['--plain']],
    [write('empty.txt', ''), ['--plain']],
  ];
  for (const [file, options] of inputs) {
    const archive = await open(compress(file, ...options));
    if (options.includes('--plain')) assert.equal(archive.kind, 'plain', file);
    else assert.ok(['plain', 'sequence'].includes(archive.kind), file);
    const original = readFileSync(file);
    assert.equal(archive.size, original.length, file);
    assert.deepEqual(Buffer.from(await archive.read(0, original.length + 10)), original, file);
    for (const [position, length] of [[1, 7], [4095, 3], [original.length - 2, 9], [10000, 20000], [65530, 70000], [999, 40]]) {
      assert.deepEqual(Buffer.from(await archive.read(position, length)), original.subarray(position, position + length), `${file} ${position}:${length}`);
    }
  }
});

test('a file samtools would not index has no regions, its bytes still read', async () => {
  const file = write('ragged.fa', fasta([{ name: 'a', length: 5000 }], { seed: 6 }) + '>b\nACGTACGT\nACG\nACGTACGTAA\n');
  const archive = await open(compress(file));
  assert.equal(archive.kind, 'sequence');
  assert.notEqual(run('samtools', ['faidx', file]).status, 0);
  await assert.rejects(archive.getSequenceNames(), { code: 'NO_INDEX' });
  assert.deepEqual(Buffer.from(await archive.read(0, 1e6)), readFileSync(file));
});

test('a source without a size: its reads end short, or the head gives it', async () => {
  const bytes = readFileSync(compress(genome));
  const unsized = { read: (length, position) => bytes.subarray(position, position + length) };
  const archive = await openArchive(unsized);
  assert.equal(archive.archiveSize, bytes.length);
  assert.equal(await archive.getRegion('chrM:1-20'), samtools(genome, 'chrM:1-20').bases);
  const sized = await openArchive(bufferSource(bytes));
  assert.equal(await sized.getRegion('chrM:1-20'), samtools(genome, 'chrM:1-20').bases);
  await assert.rejects(openArchive(bufferSource(Buffer.from('not an archive at all'))), { code: 'NOT_ARCHIVE' });
  // node's FileHandle, its reads as { buffer, bytesRead }
  const handle = await (await import('node:fs/promises')).open(compress(genome));
  try {
    const fromHandle = await openArchive({
      stat: () => handle.stat(),
      read: (length, position) => handle.read(Buffer.alloc(length), 0, length, position),
    });
    assert.equal(await fromHandle.getRegion('chr2:5-9'), samtools(genome, 'chr2:5-9').bases);
  } finally {
    await handle.close();
  }
});
