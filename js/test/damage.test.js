// Damage is refused: a flipped byte in a block's codes or check spoils the
// reads that touch that block and no other; a flipped byte in the head or
// the record index spoils the open; in an archive that the open reads whole
// every flipped byte, a cut or an appended byte spoils the open; kova -b
// refuses what the reader refuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openArchive } from '../src/index.js';
import { KOVA, run, scratch, compress, fasta, bufferSource, writeFileSync, readFileSync, join } from './helpers.js';

const dir = scratch();
const BLOCK = 16384;

function u64(bytes, at) {
  return Number(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).readBigUInt64LE(at));
}

// Where the parts of a version 2 archive are, from its head.
function layoutOf(archive) {
  const embeddedAt = 160 + u64(archive, 32) + u64(archive, 48) + u64(archive, 56);
  const entries = archive[embeddedAt + 4] + 1;
  const width = Math.ceil(Math.log2(entries));
  const length = u64(archive, 8);
  const blocks = Math.ceil(length / BLOCK);
  return { codesAt: embeddedAt + 5 + entries, entries, width, length, blocks, checkTableAt: archive.length - 16 - 8 * blocks };
}

// The residue of file byte `offset` (a sequence byte): the sequence bytes before it.
function residueOf(file, offset) {
  let residues = 0, header = false, lineStart = true;
  for (let i = 0; i < offset; i++) {
    const c = file[i];
    if (lineStart) header = c === 0x3e;
    lineStart = c === 0x0a;
    if (!header && c !== 0x0a) residues++;
  }
  return residues;
}

const genomeFile = join(dir, 'genome.fa');
writeFileSync(genomeFile, fasta([{ name: 'chr1', length: 300000 }, { name: 'chr2', length: 60000 }], { seed: 21 }));
const genome = readFileSync(genomeFile);
const archiveFile = compress(genomeFile);
const good = readFileSync(archiveFile);
const parts = layoutOf(good);

async function withFlip(position, mask, body) {
  const bad = Buffer.from(good);
  bad[position] ^= mask;
  const file = join(dir, 'bad.kova');
  writeFileSync(file, bad);
  await body(await openArchive(bufferSource(bad)), file);
}

// Reads of [position, position + length), by the reader and by kova -b: both succeed or both refuse.
async function expectRead(archive, file, position, length, ok) {
  const what = `${position}:${length}`;
  const kova = run(KOVA, ['-b', `${position}:${length}`, file]);
  if (ok) {
    assert.deepEqual(Buffer.from(await archive.read(position, length)), genome.subarray(position, position + length), what);
    assert.equal(kova.status, 0, `kova -b ${what}: ${kova.stderr}`);
  } else {
    await assert.rejects(archive.read(position, length), { code: 'DAMAGED' }, what);
    assert.notEqual(kova.status, 0, `kova -b ${what}`);
  }
}

test('a flipped code spoils the reads of its block alone', async () => {
  assert.ok(good.length > 65536, 'the archive is larger than the opening read');
  for (const block of [0, 5, parts.blocks - 1]) {
    const offset = Math.min(block * BLOCK + 300, genome.length - 1);
    const position = parts.codesAt + Math.floor(residueOf(genome, offset) * parts.width / 8);
    await withFlip(position, 0x40, async (archive, file) => {
      await expectRead(archive, file, offset, 1, false);
      await expectRead(archive, file, block * BLOCK, 1, false);
      if (block > 0) await expectRead(archive, file, block * BLOCK - 10, 20, false);
      if (block > 0) await expectRead(archive, file, (block - 1) * BLOCK, BLOCK, true);
      if (block + 1 < parts.blocks) await expectRead(archive, file, (block + 1) * BLOCK, 100, true);
      await assert.rejects(archive.read(0, genome.length), { code: 'DAMAGED' });
    });
  }
});

test('a flipped check spoils the reads of its block alone', async () => {
  for (const block of [1, 9]) {
    await withFlip(parts.checkTableAt + 8 * block + 3, 0x01, async (archive, file) => {
      await expectRead(archive, file, block * BLOCK + 5, 10, false);
      await expectRead(archive, file, (block + 1) * BLOCK, 10, true);
      await expectRead(archive, file, (block - 1) * BLOCK, 10, true);
    });
  }
});

test('a region over a damaged block is refused; others read', async () => {
  const position = parts.codesAt + Math.floor(residueOf(genome, 3 * BLOCK + 500) * parts.width / 8);
  await withFlip(position, 0x10, async (archive) => {
    await assert.rejects(archive.getRegion('chr1:48000-50000'), { code: 'DAMAGED' });
    assert.equal((await archive.getRegion('chr1:1-1000')).length, 1000);
    assert.equal((await archive.getRegion('chr2:1-1000')).length, 1000);
  });
});

test('every byte of the head and the record index is checked at open; a listed value at a read', async () => {
  const listAt = parts.codesAt - parts.entries;
  for (let position = 0; position < parts.codesAt; position++) {
    const bad = Buffer.from(good);
    bad[position] ^= 0x04;
    if (position < listAt) {
      await assert.rejects(openArchive(bufferSource(bad)), /damaged|not an archive/, `byte ${position}`);
    } else {
      // The embedded archive's value list: its check is the tail's, and every block's.
      const archive = await openArchive(bufferSource(bad));
      await assert.rejects(archive.read(0, 10), { code: 'DAMAGED' }, `byte ${position}`);
      await assert.rejects(archive.verify(), { code: 'DAMAGED' }, `byte ${position}`);
    }
  }
});

test('a flipped byte of the tables after the codes fails a read or verify()', async () => {
  const tablesAt = parts.codesAt + Math.ceil(residueOf(genome, genome.length) * parts.width / 8);
  for (let position = tablesAt; position < good.length; position += 7) {
    const bad = Buffer.from(good);
    bad[position] ^= 0x80;
    const archive = await openArchive(bufferSource(bad));
    await assert.rejects(archive.verify(), { code: 'DAMAGED' }, `byte ${position}`);
  }
  await (await openArchive(bufferSource(good))).verify();
});

test('an archive the open reads whole: every flipped byte, a cut, an appended byte refused at open', async () => {
  const file = join(dir, 'small.fa');
  writeFileSync(file, fasta([{ name: 'a', length: 3000 }, { name: 'b', length: 2000, width: 50 }], { seed: 22 }));
  const small = readFileSync(compress(file));
  const archive = await openArchive(bufferSource(small));
  assert.equal(archive.kind, 'sequence');
  assert.deepEqual(Buffer.from(await archive.read(0, archive.size)), readFileSync(file));
  for (let position = 0; position < small.length; position++) {
    for (const mask of [0x01, 0x80]) {
      const bad = Buffer.from(small);
      bad[position] ^= mask;
      await assert.rejects(openArchive(bufferSource(bad)), /damaged|not an archive/, `byte ${position} ^ ${mask}`);
    }
  }
  for (const length of [0, 3, 4, 100, 159, 160, small.length - 17, small.length - 1]) {
    await assert.rejects(openArchive(bufferSource(small.subarray(0, length))), /./, `cut to ${length}`);
  }
  await assert.rejects(openArchive(bufferSource(Buffer.concat([small, Buffer.from([0])]))), { code: 'DAMAGED' });
});
