// index.d.ts describes the package as it is used: a program written against
// the types compiles under tsc --strict, and one that misuses them does not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, cpSync } from 'node:fs';
import { run, scratch, writeFileSync, join, root } from './helpers.js';

const tsc = run('sh', ['-c', 'command -v tsc']).stdout.toString().trim();

function compile(dir, source) {
  writeFileSync(join(dir, 'main.ts'), source);
  return run(tsc, ['--strict', '--noEmit', '--module', 'es2022', '--target', 'es2022', '--moduleResolution', 'node',
    '--lib', 'es2022,dom', join(dir, 'main.ts')], { cwd: dir });
}

test('the types compile a program that uses the package, and refuse one that misuses it', { skip: !tsc && 'tsc is missing (Debian: node-typescript)' }, () => {
  const dir = scratch();
  const pkg = join(dir, 'node_modules/kova-archive');
  mkdirSync(pkg, { recursive: true });
  for (const file of ['package.json', 'index.d.ts']) cpSync(join(root, 'js', file), join(pkg, file));
  const good = compile(dir, `
import { openArchive, ArchiveError, xxh3, type Archive, type ByteSource } from 'kova-archive';
const source: ByteSource = { size: 10, read: (length: number, position: number) => new Uint8Array(length) };
async function main(): Promise<void> {
  const archive: Archive = await openArchive('http://127.0.0.1/genome.fa.kova', { prefetchTables: 0 });
  const other = await openArchive(source);
  const bytes: Uint8Array = await other.read(0, 10);
  const size: number = archive.size;
  if (archive.kind === 'sequence') {
    const names: string[] = await archive.getSequenceNames();
    const length: number | undefined = await archive.getSequenceSize(names[0]);
    const bases: string | undefined = await archive.getSequence('chr1', 0, 100);
    const region: string = await archive.getRegion('chr1:1-100');
    console.log(length, bases, region, await archive.getFai());
  }
  const check: bigint = xxh3(bytes);
  try { await other.read(0, 1); } catch (error) { if (error instanceof ArchiveError) console.log(error.code); }
  console.log(size, check);
}
main();
`);
  assert.equal(good.status, 0, good.stdout.toString() + good.stderr);
  const bad = compile(dir, `
import { openArchive } from 'kova-archive';
async function main(): Promise<void> {
  const archive = await openArchive('x');
  await archive.getRegion('chr1:1-10');
}
main();
`);
  assert.notEqual(bad.status, 0, 'getRegion on an archive that may be plain');
  assert.match(bad.stdout.toString(), /getRegion/);
});
