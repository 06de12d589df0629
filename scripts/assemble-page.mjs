// Builds the single-document page from ui/index.html: every line that only links a style
// sheet or a script of ui/ is replaced by that file's content, inline and unchanged. The
// policy's script-src then lists the sha256 of each inline script, so no other script runs.
// The output is rewritten only when it changes, so an unchanged page rebuilds nothing.
// Usage: node assemble-page.mjs <ui folder> <output file>
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync, renameSync } from 'node:fs';
import { join } from 'node:path';

const [uiDir, out] = process.argv.slice(2);
const fail = (msg) => { console.error(`assemble-page: ${msg}`); process.exit(1); };

function inline(name, tag, forbidden) {
  const body = readFileSync(join(uiDir, name), 'utf8');
  const lower = body.toLowerCase();
  for (const bad of forbidden) {
    if (lower.includes(bad)) fail(`ui/${name} contains ${bad}, which would break the inlined page`);
  }
  return `<${tag}>\n${body}</${tag}>`;
}

const lines = readFileSync(join(uiDir, 'index.html'), 'utf8').split('\n');
const page = lines.map((line, i) => {
  const bare = line.trim();
  let m;
  if ((m = bare.match(/^<link rel="stylesheet" href="([\w./-]+\.css)">$/))) {
    return inline(m[1], 'style', ['</style']);
  }
  if ((m = bare.match(/^<script src="([\w./-]+\.js)"><\/script>$/))) {
    return inline(m[1], 'script', ['</script', '<!--']);
  }
  if (/^<(link|script)\b/.test(bare) && /\b(src|href)=/.test(bare)) {
    fail(`ui/index.html line ${i + 1}: only whole-line local style sheets and scripts can be inlined`);
  }
  return line;
});
let html = page.join('\n');

const hashes = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)]
  .map(([, body]) => `'sha256-${createHash('sha256').update(body, 'utf8').digest('base64')}'`);
if (/<script\b(?!>)(?![^>]*\bsrc=)/.test(html)) fail('an inline script with attributes cannot be hashed: write it as <script>');
const policy = /(<meta http-equiv="Content-Security-Policy" content="[^"]*\bscript-src )([^;"]*)/;
if (!policy.test(html)) fail('ui/index.html has no Content-Security-Policy meta with a script-src');
html = html.replace(policy, (_, head, sources) => {
  if (/'unsafe-inline'|'sha256-/.test(sources)) fail("script-src lists 'unsafe-inline' or a hash: the build adds the hashes");
  return head + [sources.trim(), ...hashes].filter(Boolean).join(' ');
});

if (!existsSync(out) || readFileSync(out, 'utf8') !== html) {
  writeFileSync(`${out}.tmp`, html);
  renameSync(`${out}.tmp`, out);
}
