// The demo page in Debian's chromium, headless, against a ranged server on
// 127.0.0.1: the region's bases in #sequence (those samtools faidx prints,
// without line breaks), a plot of their composition, an error in #status
// for a region that is not there.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { cpSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { promisify } from 'node:util';
import { run, scratch, compress, fasta, startServer, writeFileSync, join, root } from './helpers.js';

const chromium = ['chromium', 'chromium-browser'].map((name) => run('sh', ['-c', `command -v ${name}`]).stdout.toString().trim()).find(Boolean);
const dir = scratch();
cpSync(join(root, 'js/src'), join(dir, 'src'), { recursive: true });
cpSync(join(root, 'js/demo'), join(dir, 'demo'), { recursive: true });
const genome = join(dir, 'genome.fa');
writeFileSync(genome, fasta([{ name: 'chr1', length: 300000 }, { name: 'chr2', length: 5000 }], { seed: 31 }));
compress(genome);
const server = await startServer(dir);
after(() => server.close());

// The page's DOM once its script has run.
async function dumpDom(query) {
  const flags = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${mkdtempSync(join(tmpdir(), 'chromium-'))}`,
    '--virtual-time-budget=20000'];
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  const { stdout } = await promisify(execFile)(chromium, [...flags, '--dump-dom', `${server.url}/demo/index.html?${query}`],
    { maxBuffer: 1 << 26, timeout: 120000 });
  return stdout;
}

const element = (dom, id) => new RegExp(`<div id="${id}"[^>]*>([^<]*)</div>`).exec(dom)?.[1];

test('the page shows a region\'s bases and their composition', { skip: !chromium && 'chromium is missing (Debian: chromium)' }, async () => {
  for (const region of ['chr1:64,000-66,500', 'chr2:4900-6000', 'chr1:1-1']) {
    const dom = await dumpDom(new URLSearchParams({ url: '../genome.fa.kova', region }).toString());
    const expected = run('samtools', ['faidx', genome, region]).stdout.toString().split('\n').slice(1).join('');
    assert.match(dom, /data-state="done"/, region);
    assert.equal(element(dom, 'sequence'), expected, region);
    assert.ok((dom.match(/<rect /g) || []).length >= Math.min(100, expected.length), `${region}: the plot's bars`);
    assert.match(dom, /<form[^>]*id="form"/);
  }
});

test('a region that is not there: a message, no bases', { skip: !chromium && 'chromium is missing (Debian: chromium)' }, async () => {
  const dom = await dumpDom(new URLSearchParams({ url: '../genome.fa.kova', region: 'chr9:1-10' }).toString());
  assert.match(dom, /data-state="error"/);
  assert.equal(element(dom, 'sequence'), '');
  assert.match(element(dom, 'status'), /no sequence of that name/);
});
