// Publish-to-receive latency of hub events at 10 connected pages, and idle memory.
// Each page runs on a worker thread of its own, so the pages don't queue behind each other
// in one event loop; times are wall-clock milliseconds with microsecond resolution.
// Prints figures; it never fails on a number.
import { readFileSync } from 'node:fs';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { performance } from 'node:perf_hooks';
import WebSocket from 'ws';

const PAGES = Number(process.env.PAGES ?? 10);
const RATE = 1000;  // events per second
const SECONDS = 5;
const now = () => performance.timeOrigin + performance.now();

if (!isMainThread) {
  const { port, token, total } = workerData;
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ui?t=${token}`, { origin: `http://127.0.0.1:${port}` });
  const lat = [];
  ws.on('message', (data) => {
    const t = now();
    const e = JSON.parse(data);
    if (e.type === 'replay') parentPort.postMessage({ ready: true });
    if (e.type !== 'bench') return;
    lat.push(t - e.t);
    if (lat.length === total) { ws.close(); parentPort.postMessage({ lat }); }
  });
  parentPort.on('message', () => { ws.close(); parentPort.postMessage({ lat }); });
} else {
  const { startZelvo } = await import('../tests/lib/zelvo.mjs');
  const rssKiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

  const z = await startZelvo();
  await sleep(1000);
  const idle = rssKiB(z.proc.pid);

  const total = RATE * SECONDS;
  const workers = [];
  for (let i = 0; i < PAGES; i++) {
    const w = new Worker(new URL(import.meta.url), { workerData: { port: z.port, token: z.token, total } });
    const ready = new Promise((r) => w.once('message', r));
    const done = new Promise((r) => w.on('message', (m) => m.lat && r(m.lat)));
    workers.push({ w, done });
    await ready;
  }

  const start = now();
  for (let seq = 0; seq < total; seq++) {
    const due = start + (seq * 1000) / RATE;
    while (now() < due) {
      if (due - now() > 2) await sleep(1); else await new Promise(setImmediate);
    }
    z.publish({ type: 'bench', seq, t: now(), text: 'a typical caption line of about sixty characters in size' });
  }
  const timeout = setTimeout(() => workers.forEach(({ w }) => w.postMessage('stop')), 5000);
  const results = await Promise.all(workers.map(({ done }) => done));
  clearTimeout(timeout);
  const busy = rssKiB(z.proc.pid);

  const all = results.flat().sort((a, b) => a - b);
  const lost = results.reduce((n, lat) => n + (total - lat.length), 0);
  console.log(`hub latency: ${PAGES} pages, ${RATE} events/s for ${SECONDS} s (${total} events each)`);
  console.log(`  publish-to-receive p50 ${pct(all, 50).toFixed(3)} ms, p99 ${pct(all, 99).toFixed(3)} ms, max ${all.at(-1).toFixed(3)} ms`);
  console.log(`  texts lost by pages that keep up: ${lost}`);
  console.log(`  zelvo-headless resident memory: idle ${(idle / 1024).toFixed(1)} MiB, after the run ${(busy / 1024).toFixed(1)} MiB`);
  await Promise.all(workers.map(({ w }) => w.terminate()));
  await z.stop();
}
