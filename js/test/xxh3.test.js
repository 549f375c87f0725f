// XXH3-64 against xxHash's C library, at the lengths that reach each of its
// paths: empty, 1-3, 4-8, 9-16, 17-128 (each of its four steps), 129-240,
// and the long loop (stripes of 64, blocks of 1024, the last stripe), with
// their neighbours; and at offsets inside a larger buffer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { xxh3 } from '../src/xxh3.js';
import { run, scratch, random, writeFileSync, join, root } from './helpers.js';

const ORACLE = process.env.XXH3_ORACLE || join(root, 'build/js/xxh3_oracle');

const LENGTHS = [0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 95, 96, 97,
  127, 128, 129, 143, 144, 191, 192, 193, 239, 240, 241, 255, 256, 257, 319, 320, 321, 1023, 1024, 1025,
  1087, 1088, 1089, 2047, 2048, 2049, 4096, 16383, 16384, 16385, 65536, 100003];

function bytesOf(length, seed) {
  const next = random(seed);
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = Math.floor(next() * 256);
  return bytes;
}

test('xxh3 gives the C library\'s value at every path\'s lengths', () => {
  const dir = scratch();
  const inputs = LENGTHS.flatMap((length) => [bytesOf(length, length + 1), new Uint8Array(length).fill(0xff)]);
  const files = inputs.map((bytes, i) => {
    const file = join(dir, `in${i}`);
    writeFileSync(file, bytes);
    return file;
  });
  const r = run(ORACLE, files);
  assert.equal(r.status, 0, r.stderr);
  const expected = r.stdout.toString().trim().split('\n');
  inputs.forEach((bytes, i) => {
    assert.equal(xxh3(bytes).toString(16).padStart(16, '0'), expected[i], `length ${bytes.length}`);
  });
});

test('xxh3 of a slice is that of the same bytes alone', () => {
  const big = bytesOf(5000, 7);
  for (const [offset, length] of [[1, 0], [3, 3], [5, 8], [7, 16], [9, 100], [11, 200], [13, 1500], [17, 4000]]) {
    assert.equal(xxh3(big, offset, length), xxh3(big.slice(offset, offset + length)), `${offset}+${length}`);
  }
});

test('xxh3 pinned values (xxHash 0.8.1)', () => {
  // Bytes i * 131 + (i >> 8) * 7 + 11, computed once with the C library.
  const pinned = { 0: '2d06800538d394c2', 3: 'a6433b6492647aaf', 8: '324d6c4327df96e7', 16: 'decf20821f875a69',
    128: 'ee181331c1b46e11', 240: '73d264a7106b332b', 1025: '0e8b55b9ed8628da', 16384: '8648ef6047ffb572' };
  for (const [length, value] of Object.entries(pinned)) {
    const n = Number(length);
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i++) bytes[i] = (i * 131 + (i >> 8) * 7 + 11) & 255;
    assert.equal(xxh3(bytes).toString(16).padStart(16, '0'), value, `length ${n}`);
  }
});
