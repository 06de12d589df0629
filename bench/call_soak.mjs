// A long call replayed at speed through /ext, with the stand-in Claude Code answering: partial
// captions at 20 per call second, a final every 3 call seconds, a question (and so an answer) every
// call minute, one page connected throughout. The resident memory of zelvo-headless is sampled
// every real second: it must not grow with the length of the call beyond the bounded histories.
//
//   ZELVO_HEADLESS=build/zelvo-headless node bench/call_soak.mjs [call minutes=20] [speed=10]
//
// The debounce of 250 ms caps the speed: finals must stay further apart than that.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { SOURCE_DIR, startZelvo } from '../tests/lib/zelvo.mjs';
import { extensionIdFromManifest } from '../scripts/extension-id.mjs';
import { makeStandin } from '../tests/lib/standin.mjs';
import { spread } from './lib/spread.mjs';

const CALL_MINUTES = Number(process.argv[2] ?? 20);
const SPEED = Number(process.argv[3] ?? 10);
const PARTIALS_PER_CALL_SECOND = 20;
const FINAL_EVERY_CALL_SECONDS = 3;
const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));

const rssMiB = (pid) => {
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const answer = JSON.stringify({ q: 'Export limits', bullets: ['Up to 10k rows', 'CSV or JSON'], links: [{ title: 'Docs', url: 'https://docs.example/export' }] });
const claude = makeStandin({ answer: { replies: [answer] } });
const z = await startZelvo({ standin: claude, config: {}, env: { ZELVO_WARMUP: 'off' } });
try {
  const page = await z.connectUi();
  await page.next((e) => e.type === 'state' && e.state === 'ready', 30000);
  let answers = 0;
  page.ws.on('message', (data) => { if (data.toString().includes('"type":"answer"')) answers++; });
  const ext = new WebSocket(`ws://127.0.0.1:${z.port}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
  await new Promise((resolve, reject) => { ext.once('open', resolve); ext.once('error', reject); });
  ext.send(JSON.stringify({ type: 'status', inCall: true, captions: true, ts: Date.now() }));
  await sleep(500);

  const samples = [];
  const start = rssMiB(z.proc.pid);
  const sampler = setInterval(() => samples.push(rssMiB(z.proc.pid)), 1000);

  const callSeconds = CALL_MINUTES * 60;
  const began = performance.now();
  let partials = 0;
  let finals = 0;
  let questions = 0;
  for (let t = 0; t < callSeconds; t += FINAL_EVERY_CALL_SECONDS) {
    const speaker = finals % 2 ? 'Ana' : 'Bo';
    const question = Math.floor(t / 60) !== Math.floor((t - FINAL_EVERY_CALL_SECONDS) / 60);
    const text = question
      ? `we were wondering how large an export can get, number ${questions}?`
      : `right, okay ${finals}`;
    for (let p = 0; p < PARTIALS_PER_CALL_SECOND * FINAL_EVERY_CALL_SECONDS; p++) {
      ext.send(JSON.stringify({ type: 'partial', id: finals, speaker, text: text.slice(0, 1 + p % text.length), revised: false, replaces: '', ts: Date.now() }));
      partials++;
      // Paced in real time, so the call runs SPEED times faster than life.
      const due = began + ((t + (p + 1) / PARTIALS_PER_CALL_SECOND) * 1000) / SPEED;
      const wait = due - performance.now();
      if (wait > 0) await sleep(wait);
    }
    const now = Date.now();
    ext.send(JSON.stringify({ type: 'final', id: finals, speaker, text, revised: false, replaces: '', spokenAt: now, ts: now }));
    finals++;
    if (question) questions++;
  }
  await sleep(3000);
  clearInterval(sampler);
  const end = rssMiB(z.proc.pid);
  const peak = Math.max(start, end, ...samples);
  const firstHalf = samples.slice(0, samples.length / 2);
  const secondHalf = samples.slice(samples.length / 2);
  const mean = (a) => a.reduce((x, y) => x + y, 0) / Math.max(1, a.length);
  console.log(`call soak: ${CALL_MINUTES} call minutes at ${SPEED}x in ${((performance.now() - began) / 1000).toFixed(0)} s: ` +
    `${partials} partials, ${finals} finals, ${questions} questions, ${answers} answers at the page`);
  console.log(`  zelvo-headless resident memory: start ${start.toFixed(1)} MiB, peak ${peak.toFixed(1)} MiB, end ${end.toFixed(1)} MiB; ` +
    `mean of the first half ${mean(firstHalf).toFixed(1)} MiB, of the second half ${mean(secondHalf).toFixed(1)} MiB`);
  console.log(`  per-second samples: ${spread(samples, 'MiB')}`);
  ext.close();
  page.close();
} finally {
  await z.stop();
}
