// Over HTTP, against a ranged server on 127.0.0.1 that counts what it
// serves: the open's one request of at most 64 KiB, at most two requests a
// region once the tables around it are loaded, the same bases as samtools,
// and a message that says so when the server ignores Range.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openArchive } from '../src/index.js';
import { run, scratch, compress, fasta, random, startServer, writeFileSync, join } from './helpers.js';

const dir = scratch();
const genome = join(dir, 'genome.fa');
writeFileSync(genome, fasta([
  { name: 'chr1', length: 2000000 },
  { name: 'chr2', length: 900000 },
  { name: 'chrM', length: 16569 },
], { seed: 11 }));
compress(genome);
const server = await startServer(dir);
after(() => server.close());
const url = `${server.url}/genome.fa.kova`;

function samtools(region) {
  return run('samtools', ['faidx', genome, region]).stdout.toString().split('\n').slice(1).join('');
}

// 1 kb regions at random places of chr1 and chr2.
function regions(count, seed) {
  const next = random(seed);
  return Array.from({ length: count }, () => {
    const [name, length] = next() < 0.7 ? ['chr1', 2000000] : ['chr2', 900000];
    const begin = 1 + Math.floor(next() * (length - 1000));
    return `${name}:${begin}-${begin + 999}`;
  });
}

for (const prefetchTables of [undefined, 0]) {
  test(`open takes one request of 64 KiB; a region at most two after warm-up (prefetchTables ${prefetchTables})`, async () => {
    server.reset();
    const archive = await openArchive(url, { prefetchTables });
    assert.equal(server.stats.requests, 1);
    assert.ok(server.stats.bytes <= 65536, `${server.stats.bytes} bytes`);
    assert.deepEqual(await archive.getSequenceNames(), ['chr1', 'chr2', 'chrM']);
    assert.equal(server.stats.requests, 1);
    const list = regions(40, 3);
    // Warm-up: the table pages of both records.
    for (const region of list.slice(0, 10)) await archive.getRegion(region);
    for (const region of list.slice(10)) {
      server.reset();
      assert.equal(await archive.getRegion(region), samtools(region), region);
      assert.ok(server.stats.requests <= 2, `${region}: ${server.stats.requests} requests: ${server.stats.log}`);
      assert.ok(server.stats.bytes < 16384, `${region}: ${server.stats.bytes} bytes`);
    }
  });
}

test('a whole record over HTTP: about two requests a MiB', async () => {
  const archive = await openArchive(url);
  server.reset();
  const chr2 = await archive.getSequence('chr2');
  assert.equal(chr2, samtools('chr2'));
  assert.ok(server.stats.requests <= 2 + 2 * Math.ceil(912000 / (1 << 20)), `${server.stats.requests} requests`);
});

test('a server that ignores Range gets an error that says so', async () => {
  const plain = await startServer(dir, { ignoreRange: true });
  try {
    await assert.rejects(openArchive(`${plain.url}/genome.fa.kova`), { code: 'NO_RANGE', message: /ignores Range/ });
    assert.equal(plain.stats.requests, 1);
  } finally {
    await plain.close();
  }
});

test('a missing archive: the HTTP status', async () => {
  await assert.rejects(openArchive(`${server.url}/none.kova`), { code: 'IO', message: /404/ });
});

test('regions read at the same time: the same bases, each table page asked for once', async () => {
  const archive = await openArchive(url, { prefetchTables: 0 });
  const list = regions(30, 8);
  server.reset();
  const got = await Promise.all(list.map((region) => archive.getRegion(region)));
  list.forEach((region, i) => assert.equal(got[i], samtools(region), region));
  // The table pages: ranges from a multiple of 64 KiB.
  const pages = server.stats.log.filter((range) => Number(/^bytes=(\d+)-/.exec(range)[1]) % 65536 === 0);
  assert.ok(pages.length > 0);
  assert.equal(new Set(pages).size, pages.length, `a page asked for twice: ${pages}`);
  assert.ok(server.stats.requests <= 2 * list.length + 2, `${server.stats.requests} requests`);
});

test('a whole-genome pass in 1 Mb windows: about two requests a window', async () => {
  const archive = await openArchive(url);
  const sizes = await archive.getSequenceSizes();
  await archive.getSequence('chrM', 0, 10);  // the tables, once
  let windows = 0;
  server.reset();
  for (const [name, length] of Object.entries(sizes)) {
    for (let start = 0; start < length; start += 1000000) {
      const end = Math.min(length, start + 1000000);
      assert.equal(await archive.getSequence(name, start, end), samtools(`${name}:${start + 1}-${end}`), `${name}:${start}`);
      windows++;
    }
  }
  assert.ok(server.stats.requests <= 2 * windows, `${server.stats.requests} requests for ${windows} windows: ${server.stats.log}`);
});
