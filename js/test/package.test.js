// npm pack gives a package that installs into a fresh folder without the
// network, imports by its name, reads an archive and carries its types.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, mkdirSync } from 'node:fs';
import { run, scratch, compress, fasta, writeFileSync, readFileSync, join, root } from './helpers.js';

test('npm pack installs offline into a fresh folder and imports', (t) => {
  const npm = run('sh', ['-c', 'command -v npm']).stdout.toString().trim();
  if (!npm) {
    t.skip('npm is missing (Debian: npm)');
    return;
  }
  const dir = scratch();
  const env = { ...process.env, npm_config_cache: join(dir, 'cache'), npm_config_update_notifier: 'false', npm_config_fund: 'false', npm_config_audit: 'false' };
  const packed = run(npm, ['pack', '--pack-destination', dir, join(root, 'js')], { env, cwd: dir });
  assert.equal(packed.status, 0, packed.stderr);
  const tarball = readdirSync(dir).find((name) => name.endsWith('.tgz'));
  assert.ok(tarball, 'npm pack wrote a tarball');
  const listing = run('tar', ['-tzf', join(dir, tarball)]).stdout.toString();
  for (const file of ['package/package.json', 'package/index.d.ts', 'package/src/index.js', 'package/src/xxh3.js']) {
    assert.ok(listing.includes(file), `${file} in the package`);
  }
  assert.ok(!listing.includes('package/test/'), 'no tests in the package');
  const app = join(dir, 'app');
  mkdirSync(app);
  writeFileSync(join(app, 'package.json'), '{"name": "app", "version": "1.0.0", "type": "module"}');
  const installed = run(npm, ['install', '--offline', '--no-audit', '--no-fund', join(dir, tarball)], { env, cwd: app });
  assert.equal(installed.status, 0, installed.stderr);
  const fa = join(dir, 'g.fa');
  writeFileSync(fa, fasta([{ name: 'seq1', length: 20000 }], { seed: 2 }));
  const archive = compress(fa);
  writeFileSync(join(app, 'main.js'), `
import { openArchive } from 'kova-archive';
import { readFileSync } from 'node:fs';
const bytes = readFileSync(${JSON.stringify(archive)});
const archive = await openArchive({ size: bytes.length, read: (n, p) => bytes.subarray(p, p + n) });
console.log(archive.kind, (await archive.getSequenceNames()).join(','), await archive.getRegion('seq1:11-20'));
`);
  const ran = run(process.execPath, ['main.js'], { cwd: app });
  assert.equal(ran.status, 0, ran.stderr);
  const bases = readFileSync(fa, 'latin1').split('\n')[1].slice(10, 20);
  assert.equal(ran.stdout.toString(), `sequence seq1 ${bases}\n`);
});
