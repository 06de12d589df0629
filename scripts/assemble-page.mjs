// Builds the single-document page from ui/index.html: every line that only links a style
// sheet or a script of ui/ is replaced by that file's content, inline and unchanged.
// Usage: node assemble-page.mjs <ui folder> <output file>
import { readFileSync, writeFileSync, renameSync } from 'node:fs';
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
writeFileSync(`${out}.tmp`, page.join('\n'));
renameSync(`${out}.tmp`, out);
