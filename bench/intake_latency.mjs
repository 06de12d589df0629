// Added latency of call intake, with the stand-in Claude Code and three pages connected:
//   1. a final caption frame arriving on /ext -> its message line at the stand-in's socket,
//      less the 250 ms debounce;
//   2. an answer line arriving at the application's socket -> the "answer" event at a page.
// Partial captions arrive at 20 per second throughout. Prints p50 and p99; never fails on a
// figure.
//
//   ZELVO_HEADLESS=build-x/zelvo-headless node bench/intake_latency.mjs [finals=1000]
//
// The answer lines are written by this driver in the stand-in's own wire format (the
// stand-in is told not to answer), so the start of the second leg is known to the
// microsecond; the stand-in stamps what it received in whole milliseconds.
import { randomUUID } from 'node:crypto';
import { createConnection } from 'node:net';
import { join } from 'node:path';
import WebSocket from 'ws';
import { SOURCE_DIR, startZelvo } from '../tests/lib/zelvo.mjs';
import { extensionIdFromManifest } from '../scripts/extension-id.mjs';
import { makeStandin } from '../tests/lib/standin.mjs';

const FINALS = Number(process.argv[2] ?? 1000);
const DEBOUNCE_MS = 250;
const PAGES = 3;
const PARTIALS_PER_SECOND = 20;
const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));

const wallMs = () => performance.timeOrigin + performance.now();

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}
function report(name, values) {
  const s = [...values].sort((a, b) => a - b);
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  console.log(`${name}: n=${s.length} p50=${percentile(s, 50).toFixed(3)} ms p99=${percentile(s, 99).toFixed(3)} ms ` +
    `max=${s[s.length - 1].toFixed(3)} ms mean=${mean.toFixed(3)} ms`);
}

function deliver(path, line) {
  return new Promise((resolve, reject) => {
    const c = createConnection(path, () => c.end(line + '\n'));
    c.on('error', reject);
    c.on('close', resolve);
  });
}

const claude = makeStandin({ answer: { none: true } });
const z = await startZelvo({ standin: claude, config: {}, env: { ZELVO_WARMUP: 'off' } });
try {
  const pages = [];
  for (let i = 0; i < PAGES; i++) pages.push(await z.connectUi());
  await pages[0].next((e) => e.type === 'state' && e.state === 'ready', 20000);
  const ext = new WebSocket(`ws://127.0.0.1:${z.port}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
  await new Promise((resolve, reject) => { ext.once('open', resolve); ext.once('error', reject); });

  let partialId = 0;
  const partials = setInterval(() => {
    ext.send(JSON.stringify({ type: 'partial', id: 1, speaker: 'Ana', text: `still speaking ${partialId++}`, revised: false, replaces: '', ts: Date.now() }));
  }, 1000 / PARTIALS_PER_SECOND);

  const [standin] = claude.log().filter((e) => e.event === 'start');
  const from = `uds:/tmp/cc-socks/${standin.pid}.sock`;
  const appSocket = `/tmp/cc-socks/${z.proc.pid}.sock`;
  const finalAt = [];
  const toPageFirst = [];
  const toPageLast = [];
  const reply = JSON.stringify({ q: 'Export limits', bullets: ['Up to 10k rows', 'CSV or JSON'], links: [{ title: 'Docs', url: 'https://docs.example/export' }] });
  const content = `<cross-session-message from="${from}" from-name="claude" from-mode="prompting">\n${reply}\n</cross-session-message>`;

  for (let i = 0; i < FINALS; i++) {
    const now = Date.now();
    const frame = JSON.stringify({ type: 'final', id: 1, speaker: 'Ana', text: `question number ${i}, how big can an export get?`, revised: false, replaces: '', spokenAt: now, ts: now });
    finalAt.push(wallMs());
    ext.send(frame);
    await pages[0].next((e) => e.type === 'sent', 20000);

    const line = JSON.stringify({ from, message: { content, role: 'user' }, msgV: 1, msg_id: randomUUID(), priority: 'next', type: 'user' });
    const answered = pages.map((p) => p.next((e) => e.type === 'answer', 20000).then(() => performance.now()));
    const start = performance.now();
    await deliver(appSocket, line);
    const arrivals = await Promise.all(answered);
    toPageFirst.push(Math.min(...arrivals) - start);
    toPageLast.push(Math.max(...arrivals) - start);
    for (const p of pages) p.events.length = 0;  // partial captions are not kept
  }
  clearInterval(partials);

  const received = claude.log().filter((e) => e.event === 'received');
  if (received.length !== FINALS) throw new Error(`the stand-in received ${received.length} messages, expected ${FINALS}`);
  const toStandin = received.map((e, i) => e.at - finalAt[i] - DEBOUNCE_MS);
  console.log(`intake latency over ${FINALS} finals, ${PARTIALS_PER_SECOND} partials/s, ${PAGES} pages (partials sent: ${partialId})`);
  report('final on /ext -> line at the stand-in, less the debounce (1 ms stamps)', toStandin);
  report('answer at the app socket -> "answer" at the first page', toPageFirst);
  report('answer at the app socket -> "answer" at all three pages', toPageLast);
  ext.close();
} finally {
  await z.stop();
}
