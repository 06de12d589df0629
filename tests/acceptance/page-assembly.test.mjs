// The page assembler on a small ui folder of its own: inlined files, the script hashes that
// replace 'unsafe-inline', and the rebuild that leaves an unchanged page untouched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir, SOURCE_DIR } from '../lib/zelvo.mjs';

const ASSEMBLE = join(SOURCE_DIR, 'scripts', 'assemble-page.mjs');
const sha = (text) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

function withUi(files, fn) {
  const dir = tempDir('zelvo-ui-');
  try {
    for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
    const out = join(dir, 'page.html');
    const run = () => spawnSync(process.execPath, [ASSEMBLE, dir, out], { encoding: 'utf8' });
    fn({ run, out, read: () => readFileSync(out, 'utf8') });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const policy = (scriptSrc) =>
  `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src ${scriptSrc}; style-src 'self' 'unsafe-inline'">`;

test('every inline script of the assembled page, however many, is allowed by its hash and nothing else', () => {
  for (const scripts of [[], ['a.js'], ['a.js', 'b.js', 'c.js']]) {
    const html = [policy("'self'"), '<link rel="stylesheet" href="s.css">',
      ...scripts.map((s) => `<script src="${s}"></script>`), '<script>inline();</script>', ''].join('\n');
    const files = { 'index.html': html, 's.css': 'b{}\n' };
    for (const s of scripts) files[s] = `run("${s}");\n`;
    withUi(files, ({ run, read }) => {
      const r = run();
      assert.equal(r.status, 0, r.stderr);
      const page = read();
      const hashes = [...scripts.map((s) => sha(`\nrun("${s}");\n`)), sha('inline();')];
      assert.ok(page.includes(`script-src 'self' ${hashes.join(' ')};`), page.split('\n')[0]);
      assert.ok(!page.includes('<script src='));
      assert.ok(page.includes('<style>\nb{}\n</style>'));
    });
  }
});

test('a page the hashes cannot cover is refused', () => {
  for (const [why, html] of [
    ['no policy', '<script src="a.js"></script>\n'],
    ["'unsafe-inline' kept", policy("'self' 'unsafe-inline'") + '\n<script src="a.js"></script>\n'],
    ['an inline script with attributes', policy("'self'") + '\n<script type="module">x()</script>\n'],
  ]) {
    withUi({ 'index.html': html, 'a.js': 'a();\n' }, ({ run }) => {
      const r = run();
      assert.equal(r.status, 1, why);
      assert.match(r.stderr, /^assemble-page: /, why);
    });
  }
});

test('assembling an unchanged page leaves the output untouched; a change rewrites it', () => {
  withUi({ 'index.html': policy("'self'") + '\n<script src="a.js"></script>\n', 'a.js': 'a();\n' }, ({ run, out, read }) => {
    const mtime = () => statSync(out, { bigint: true }).mtimeNs;
    assert.equal(run().status, 0);
    const first = mtime();
    assert.equal(run().status, 0);
    assert.equal(mtime(), first);
    writeFileSync(join(out, '..', 'a.js'), 'b();\n');
    assert.equal(run().status, 0);
    assert.ok(read().includes(sha('\nb();\n')));
  });
});
