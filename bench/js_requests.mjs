#!/usr/bin/env node
// Bytes and requests that the JavaScript reader (js/) takes over HTTP: to
// open a sequence archive and to fetch 1, 100 and 1000 regions, from a
// ranged server on 127.0.0.1 that counts what it serves (and can wait
// before each answer, as a distant server would). Not part of the tests.
//
//   node bench/js_requests.mjs genome.fa.kova                  # 1 kb regions, no delay
//   node bench/js_requests.mjs genome.fa.kova --delay 5 --length 10000 --seed 2
import { createServer } from 'node:http';
import { openSync, fstatSync, readSync } from 'node:fs';
import { openArchive } from '../js/src/index.js';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i < 0 ? fallback : Number(args[i + 1]);
};
const file = args.find((a, i) => !a.startsWith('--') && !(i > 0 && args[i - 1].startsWith('--')));
if (!file) {
  console.error('usage: node bench/js_requests.mjs ARCHIVE.kova [--delay MS] [--length BASES] [--seed N]');
  process.exit(1);
}
const delay = option('delay', 0), length = option('length', 1000);
let seed = option('seed', 1) >>> 0;
const random = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 4294967296);

const fd = openSync(file, 'r');
const size = fstatSync(fd).size;
const stats = { requests: 0, bytes: 0 };
const server = createServer((request, response) => {
  const range = /^bytes=(\d+)-(\d+)$/.exec(request.headers.range || '');
  setTimeout(() => {
    stats.requests++;
    if (!range) {
      response.writeHead(416).end();
      return;
    }
    const start = Number(range[1]);
    const last = Math.min(Number(range[2]), size - 1);
    const body = Buffer.alloc(Math.max(0, last - start + 1));
    readSync(fd, body, 0, body.length, start);
    stats.bytes += body.length;
    response.writeHead(206, { 'Content-Range': `bytes ${start}-${last}/${size}`, 'Content-Length': body.length }).end(body);
  }, delay);
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const url = `http://127.0.0.1:${server.address().port}/archive.kova`;

function row(what, count, started) {
  const ms = performance.now() - started;
  console.log([what.padEnd(22), String(stats.requests).padStart(9), String(stats.bytes).padStart(12),
    (stats.requests / count).toFixed(2).padStart(10), ms.toFixed(1).padStart(10)].join(' '));
  stats.requests = 0;
  stats.bytes = 0;
}

console.log(`${file}: ${size} bytes, ${delay} ms a request, regions of ${length} bases`);
console.log(['what'.padEnd(22), 'requests'.padStart(9), 'bytes'.padStart(12), 'per region'.padStart(10), 'ms'.padStart(10)].join(' '));
let started = performance.now();
const archive = await openArchive(url);
row('open', 1, started);
started = performance.now();
const sizes = await archive.getSequenceSizes();
row('names', 1, started);
const names = Object.keys(sizes).filter((name) => sizes[name] > length);
const total = names.reduce((sum, name) => sum + sizes[name], 0);
function region() {
  let at = Math.floor(random() * total);
  for (const name of names) {
    if (at < sizes[name]) {
      const begin = Math.min(at, sizes[name] - length);
      return `${name}:${begin + 1}-${begin + length}`;
    }
    at -= sizes[name];
  }
  return `${names[0]}:1-${length}`;
}
for (const count of [1, 100, 1000]) {
  started = performance.now();
  for (let i = 0; i < count; i++) await archive.getRegion(region());
  row(`${count} regions`, count, started);
}
server.close();
