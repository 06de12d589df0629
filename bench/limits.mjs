// What hostile input costs the process, with no Claude Code configured:
//   1. resident memory after 200 final captions of 1 MiB on /ext;
//   2. resident memory after 200,000 small finals;
//   3. CPU time of one settings save holding 190,000 connectors;
//   4. whether a page with the token still connects while 300 idle connections are held;
//   5. answers to connector listings and saves while another local user (nobody, when run as
//      root) keeps 200 idle connections open, and to 1000 saves sent at once;
//   6. the page's saves and /ui, /pty and /ext upgrades while another local user pipelines
//      32 GET /vendor/xterm.js on each of 64 connections and never reads a reply.
// Prints figures; never fails on a number. Everything stays on 127.0.0.1.
//
//   ZELVO_HEADLESS=build/zelvo-headless node bench/limits.mjs
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { connect } from 'node:net';
import { join } from 'node:path';
import WebSocket from 'ws';
import { HEADLESS, SOURCE_DIR, startZelvo } from '../tests/lib/zelvo.mjs';
import { answerOf, rawRequest } from '../tests/lib/http.mjs';
import { makeStandin } from '../tests/lib/standin.mjs';
import { pipelinedFlood } from '../tests/lib/flood.mjs';
import { extensionIdFromManifest } from '../scripts/extension-id.mjs';

const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));
const CLOCK_TICKS = 100;  // USER_HZ on Linux

const status = (pid, key) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${key}:\\s+(\\d+)`))[1]);
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}

function openExt(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
  return new Promise((resolve, reject) => { ws.once('open', () => resolve(ws)); ws.once('error', reject); });
}
const flushed = (ws) => new Promise((resolve) => ws.send('{"type":"ping"}', resolve));

// Sends each message, opening a new connection whenever the server closed the last one.
async function sendFinals(port, count, make) {
  let ws = await openExt(port);
  let refused = 0;
  for (let i = 0; i < count; i++) {
    if (ws.readyState !== WebSocket.OPEN) {
      refused++;
      ws = await openExt(port);
    }
    await new Promise((resolve) => ws.send(make(i), resolve));
    if (i % 1000 === 999) await flushed(ws);
  }
  await flushed(ws).catch(() => {});
  await new Promise((r) => setTimeout(r, 1000));
  ws.close();
  return refused;
}

async function fresh(run, options = {}) {
  const z = await startZelvo(options);
  try { return await run(z); } finally { await z.stop(); }
}

await fresh(async (z) => {
  const before = status(z.proc.pid, 'VmRSS');
  const text = 'x'.repeat(1 << 20);
  const closes = await sendFinals(z.port, 200, (i) => JSON.stringify({ type: 'final', speaker: 'Ana', text: `${i} ${text}` }));
  console.log(`200 finals of 1 MiB: RSS ${mib(before)} -> ${mib(status(z.proc.pid, 'VmRSS'))}, peak ${mib(status(z.proc.pid, 'VmHWM'))}, connections closed by the server: ${closes}`);
});

await fresh(async (z) => {
  const before = status(z.proc.pid, 'VmRSS');
  await sendFinals(z.port, 200000, (i) => JSON.stringify({ type: 'final', speaker: 'Ana', text: `line ${i} of a long call` }));
  console.log(`200,000 small finals: RSS ${mib(before)} -> ${mib(status(z.proc.pid, 'VmRSS'))}`);
});

await fresh(async (z) => {
  const connectors = Array.from({ length: 190000 }, (_, i) => `c${i}`);
  const body = JSON.stringify({ connectors });
  const cpu = cpuSeconds(z.proc.pid);
  const t0 = performance.now();
  const res = await rawRequest(z.port, {
    method: 'POST', path: '/api/config', body,
    headers: { Host: `127.0.0.1:${z.port}`, 'Content-Type': 'application/json', 'x-zelvo': z.token },
  });
  console.log(`save of 190,000 connectors (${(body.length / 1048576).toFixed(2)} MiB): status ${res.status}, ` +
    `${(performance.now() - t0).toFixed(0)} ms, CPU ${(cpuSeconds(z.proc.pid) - cpu).toFixed(2)} s`);
});

// As on macOS, where a program starts with 256 descriptors: the run is also repeated with
// both limits at 256 (through prlimit), so that raising the soft limit cannot help.
for (const limit of [null, 256]) {
  let binary;
  let wrapperDir;
  if (limit) {
    wrapperDir = mkdtempSync(join(tmpdir(), 'zelvo-bench-'));
    const wrapper = join(wrapperDir, 'zelvo-headless');
    writeFileSync(wrapper, `#!/bin/sh\nexec prlimit --nofile=${limit}:${limit} -- "${HEADLESS}" "$@"\n`, { mode: 0o755 });
    binary = wrapper;
  }
  try {
    await fresh(async (z) => {
      const idle = [];
      for (let i = 0; i < 300; i++) {
        const s = connect(z.port, '127.0.0.1');
        s.on('error', () => {});
        idle.push(s);
      }
      await new Promise((r) => setTimeout(r, 500));
      let verdict;
      try {
        const ui = await Promise.race([z.connectUi(), new Promise((_, reject) => setTimeout(() => reject(new Error('no answer within 5 s')), 5000))]);
        ui.close();
        verdict = 'connects';
      } catch (e) {
        verdict = `does not connect (${e.message})`;
      }
      const open = idle.filter((s) => !s.destroyed && s.readyState === 'open').length;
      console.log(`page with the token while 300 idle connections are held (descriptors: ${limit ? `${limit}:${limit}` : 'as inherited'}): ` +
        `${verdict}; idle ones still open: ${open}`);
      for (const s of idle) s.destroy();
    }, { binary });
  } finally {
    if (wrapperDir) rmSync(wrapperDir, { recursive: true, force: true });
  }
}

function tally(answers) {
  const statuses = answers.map((a) => a?.status ?? null);
  const answered = statuses.filter((s) => s !== null);
  const by = {};
  for (const s of answered) by[s] = (by[s] ?? 0) + 1;
  const kinds = Object.entries(by).map(([s, n]) => `${s}: ${n}`).join(', ');
  return `${answered.length} of ${statuses.length} answered (${kinds || 'none'})`;
}

// Keeps `count` connections open that never send a byte, opening a new one for each that
// the server closes; as user nobody when this runs as root. Prints how many it opened.
function idleFlood(port, count) {
  const script = `
    const net = require('net');
    let opened = 0;
    const one = () => { opened++; const s = net.connect(${port}, '127.0.0.1'); s.on('error', () => {}); s.on('close', () => setImmediate(one)); };
    for (let i = 0; i < ${count}; i++) one();
    process.on('SIGTERM', () => { console.log(opened); process.exit(0); });`;
  const asNobody = process.getuid() === 0;
  const argv = asNobody ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', script]
    : [process.execPath, '-e', script];
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const started = performance.now();
  return {
    who: asNobody ? 'user nobody' : 'this user',
    async stop() {
      child.kill('SIGTERM');
      await new Promise((resolve) => child.on('exit', resolve));
      return { opened: Number(out.trim()), seconds: (performance.now() - started) / 1000 };
    },
  };
}

{
  const claude = makeStandin({ mcpList: { delayMs: 1000, stdout: 'docs: https://docs.example/mcp - \u2714 Connected\n' } });
  await fresh(async (z) => {
    const flood = idleFlood(z.port, 200);
    await new Promise((r) => setTimeout(r, 1000));
    const listings = [];
    const saves = [];
    let listing = true;
    const save = (i) => answerOf(z.port, { method: 'POST', path: '/api/config', token: z.token,
      body: JSON.stringify({ afterCallPrompt: `prompt ${i}` }) });
    const saving = (async () => {
      for (let i = 0; listing; i++) saves.push(await save(i));
    })();
    for (let i = 0; i < 11; i++) listings.push(await answerOf(z.port, { path: '/api/connectors?fresh=1', token: z.token }));
    listing = false;
    await saving;
    const { opened, seconds } = await flood.stop();
    console.log(`200 idle connections held by ${flood.who} (${(opened / seconds).toFixed(0)} opened per second): ` +
      `connector listings ${tally(listings)}; saves ${tally(saves)}`);
    const parallel = await Promise.all(Array.from({ length: 1000 }, (_, i) => save(i)));
    console.log(`1000 saves at once: ${tally(parallel)}`);
  }, { standin: claude, env: { ZELVO_WARMUP: 'off' } });
  rmSync(claude.dir, { recursive: true, force: true });
}

await fresh(async (z) => {
  const flood = await pipelinedFlood(z.port, { connections: 64, requests: 32 });
  const opens = (path, origin) => new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${z.port}${path}`, { origin });
    ws.once('open', () => { ws.close(); resolve('open'); });
    ws.once('unexpected-response', (req, res) => { req.destroy(); resolve(String(res.statusCode)); });
    ws.once('error', (e) => resolve(e.message.match(/\d{3}/)?.[0] ?? 'error'));
  });
  const results = { save: {}, '/ui': {}, '/pty': {}, '/ext': {} };
  const count = (kind, outcome) => { results[kind][outcome] = (results[kind][outcome] ?? 0) + 1; };
  const waits = [];
  const until = performance.now() + 10000;
  for (let i = 0; performance.now() < until; i++) {
    const t0 = performance.now();
    const saved = await answerOf(z.port, { method: 'POST', path: '/api/config', token: z.token,
      body: JSON.stringify({ afterCallPrompt: `prompt ${i}` }) });
    waits.push(performance.now() - t0);
    count('save', saved?.status ?? 'none');
    count('/ui', await opens(`/ui?t=${z.token}`, `http://127.0.0.1:${z.port}`));
    count('/pty', await opens(`/pty?t=${z.token}`, `http://127.0.0.1:${z.port}`));
    count('/ext', await opens('/ext', `chrome-extension://${EXTENSION_ID}`));
  }
  const { opened, seconds } = await flood.stop();
  waits.sort((a, b) => a - b);
  const show = (r) => Object.entries(r).map(([k, n]) => `${k}: ${n}`).join(', ');
  console.log(`pipelined flood by ${flood.who} (64 connections x 32 GET /vendor/xterm.js, unread; ` +
    `${opened} connections opened in ${seconds.toFixed(0)} s): saves ${show(results.save)} ` +
    `(p50 ${waits[Math.floor(waits.length / 2)].toFixed(0)} ms, max ${waits.at(-1).toFixed(0)} ms); ` +
    `/ui ${show(results['/ui'])}; /pty ${show(results['/pty'])}; /ext ${show(results['/ext'])}`);
}, { env: { ZELVO_WARMUP: 'off' } });
