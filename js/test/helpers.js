// What the tests share: the programs they run (kova from the build, samtools),
// FASTA files made from a seed, sources over files, and a ranged HTTP server
// on 127.0.0.1 that counts the requests and bytes it serves.

import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, openSync, readSync, fstatSync, closeSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../..');
export const KOVA = process.env.KOVA || join(root, 'build/kova/kova');
export const fixtures = join(root, 'tests/fixtures');

/** A fresh folder, removed when the process exits. */
export function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'kova-js-'));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** Runs a program: status, stdout (a Buffer), stderr (text). */
export function run(program, args, options = {}) {
  const r = spawnSync(program, args, { maxBuffer: 1 << 28, ...options });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr.toString() };
}

/** kova `file` into file.kova (kept), with extra options; the archive's path. */
export function compress(file, ...options) {
  const r = run(KOVA, ['-kf', ...options, file]);
  if (r.status !== 0) throw new Error(`kova ${file}: ${r.stderr}`);
  return `${file}.kova`;
}

// A small deterministic generator.
export function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

/**
 * A FASTA text: records of given names and lengths, lines of `width`,
 * stretches of lowercase and of N, a few rare letters (IUPAC codes).
 */
export function fasta(records, { seed = 1, crlf = false, unterminated = false } = {}) {
  const next = random(seed);
  const end = crlf ? '\r\n' : '\n';
  let out = '';
  for (const { name, length, width = 60 } of records) {
    let bases = '';
    while (bases.length < length) {
      const k = 20 + Math.floor(next() * 2500);
      const c = next();
      let chunk = '';
      if (c < 0.08) chunk = 'N'.repeat(k);
      else for (let i = 0; i < k; i++) chunk += 'ACGT'[Math.floor(next() * 4)];
      if (c > 0.6 && c < 0.85) chunk = chunk.toLowerCase();
      if (next() < 0.2) chunk = chunk.slice(0, -1) + 'RYKM'[Math.floor(next() * 4)];
      bases += chunk;
    }
    bases = bases.slice(0, length);
    out += `>${name}${end}`;
    for (let i = 0; i < bases.length; i += width) out += bases.slice(i, i + width) + end;
  }
  if (unterminated) out = out.slice(0, -end.length);
  return out;
}

/** A ByteSource over a file, with its size. */
export function fileSource(path) {
  const fd = openSync(path, 'r');
  const size = fstatSync(fd).size;
  const source = {
    size,
    reads: 0,
    read(length, position) {
      source.reads++;
      const n = Math.max(0, Math.min(length, size - position));
      const bytes = Buffer.alloc(n);
      if (n > 0) readSync(fd, bytes, 0, n, position);
      return bytes;
    },
    close() { closeSync(fd); },
  };
  return source;
}

/** A ByteSource over bytes in memory. */
export function bufferSource(bytes) {
  return { size: bytes.length, read: (length, position) => bytes.subarray(position, position + length) };
}

/**
 * A static HTTP server on 127.0.0.1 (port 0) over `dir` that answers
 * Range requests with 206 (or ignores them, answering 200, with
 * ignoreRange), counting requests and body bytes.
 */
export async function startServer(dir, { ignoreRange = false } = {}) {
  const stats = { requests: 0, bytes: 0, log: [] };
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    let body;
    try {
      body = readFileSync(join(dir, path));
    } catch {
      response.writeHead(404).end();
      return;
    }
    const ext = path.slice(path.lastIndexOf('.'));
    const headers = { 'Content-Type': types[ext] || 'application/octet-stream', 'Accept-Ranges': 'bytes' };
    const range = /^bytes=(\d+)-(\d*)$/.exec(request.headers.range || '');
    if (path.endsWith('.kova')) {
      stats.requests++;
      stats.log.push(request.headers.range || 'whole');
    }
    if (!range || ignoreRange) {
      if (path.endsWith('.kova')) stats.bytes += body.length;
      response.writeHead(200, { ...headers, 'Content-Length': body.length }).end(body);
      return;
    }
    const start = Number(range[1]);
    const last = Math.min(range[2] === '' ? body.length - 1 : Number(range[2]), body.length - 1);
    if (start >= body.length) {
      response.writeHead(416, { 'Content-Range': `bytes */${body.length}` }).end();
      return;
    }
    const slice = body.subarray(start, last + 1);
    stats.bytes += slice.length;
    response.writeHead(206, { ...headers, 'Content-Length': slice.length, 'Content-Range': `bytes ${start}-${last}/${body.length}` }).end(slice);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    stats,
    reset() { stats.requests = 0; stats.bytes = 0; stats.log = []; },
    close: () => new Promise((ok) => { server.closeAllConnections?.(); server.close(ok); }),
  };
}

export { writeFileSync, readFileSync, join };
