// Terminal input when Claude Code stops reading: the stand-in is stopped (SIGSTOP) and eight
// terminal pages each paste 16 KiB into it. Then, per round:
//   1. the time for another page to connect (/ui upgrade answered and its replay received);
//   2. the time for the application to quit on SIGTERM.
// Waits are capped (10 s to connect, 20 s to quit, then SIGKILL), so a frozen server prints
// the cap instead of hanging. Then, once, the bytes that reach the stand-in from one page
// pasting 16 MiB at once, and 64 pastes of 1 MiB in a row. Prints figures; never fails on one.
//
//   ZELVO_HEADLESS=build/zelvo-headless node bench/terminal_input.mjs [rounds=3]
import { closeSync, openSync, readSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { startZelvo } from '../tests/lib/zelvo.mjs';
import { alive, makeStandin, waitUntil } from '../tests/lib/standin.mjs';
import { spread } from './lib/spread.mjs';

const ROUNDS = Number(process.argv[2] ?? 3);
const PAGES = 8;
const PASTE = Buffer.alloc(16 * 1024, 'x');
const CONNECT_CAP_MS = 10000;
const QUIT_CAP_MS = 20000;

function open(url, origin) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { origin });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Milliseconds until a new /ui page is connected and has its replay, or null past the cap.
function connectPage(z) {
  const start = performance.now();
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${z.port}/ui?t=${z.token}`, { origin: `http://127.0.0.1:${z.port}` });
    const done = (value) => {
      clearTimeout(timer);
      ws.terminate();
      resolve(value);
    };
    const timer = setTimeout(() => done(null), CONNECT_CAP_MS);
    ws.on('message', (data) => {
      if (JSON.parse(data.toString()).type === 'replay') done(performance.now() - start);
    });
    ws.once('error', () => done(null));
  });
}

// Milliseconds from SIGTERM to the exit, or null when it had to be killed.
async function quit(z) {
  const start = performance.now();
  z.proc.kill('SIGTERM');
  let killed = false;
  const timer = setTimeout(() => {
    killed = true;
    z.proc.kill('SIGKILL');
  }, QUIT_CAP_MS);
  await z.exited;
  clearTimeout(timer);
  return killed ? null : performance.now() - start;
}

const show = (ms, cap) => (ms === null ? `> ${cap} ms (no answer)` : `${ms.toFixed(1)} ms`);

const connects = [];
const quits = [];
console.log(`terminal input: ${PAGES} pages paste ${PASTE.length} bytes each into a stopped Claude Code stand-in`);
for (let round = 1; round <= ROUNDS; round++) {
  const claude = makeStandin();
  const z = await startZelvo({ standin: claude, config: {}, env: { ZELVO_WARMUP: 'off' } });
  let pid = null;
  try {
    const ui = await z.connectUi();
    await ui.next((e) => e.type === 'state' && e.state === 'ready', 20000);
    ui.close();
    pid = (await waitUntil(() => claude.log().find((e) => e.event === 'start'), 10000, 'the stand-in')).pid;
    process.kill(pid, 'SIGSTOP');

    const pages = [];
    for (let i = 0; i < PAGES; i++) pages.push(await open(`ws://127.0.0.1:${z.port}/pty?t=${z.token}`, `http://127.0.0.1:${z.port}`));
    for (const page of pages) page.send(PASTE);
    // Give the pastes time to reach the terminal and fill its input buffer.
    await new Promise((r) => setTimeout(r, 1000));

    const connect = await connectPage(z);
    for (const page of pages) page.terminate();
    const quitMs = await quit(z);
    if (connect !== null) connects.push(connect);
    if (quitMs !== null) quits.push(quitMs);
    console.log(`round ${round}: another page connects in ${show(connect, CONNECT_CAP_MS)}; quits on SIGTERM in ${show(quitMs, QUIT_CAP_MS)}`);
  } finally {
    await z.stop();
    if (pid !== null && alive(pid)) process.kill(pid, 'SIGKILL');
    rmSync(claude.dir, { recursive: true, force: true });
  }
}
console.log(`over ${ROUNDS} rounds: another page connects ${spread(connects, 'ms')}; quits on SIGTERM ${spread(quits, 'ms')}`);

// Counts the input bytes the stand-in logged, reading only what was added since the last look.
function inputCounter(dir) {
  const path = join(dir, 'log.jsonl');
  let offset = 0;
  let rest = '';
  let bytes = 0;
  return () => {
    const size = statSync(path).size;
    if (size > offset) {
      const fd = openSync(path, 'r');
      const buf = Buffer.alloc(size - offset);
      readSync(fd, buf, 0, buf.length, offset);
      closeSync(fd);
      offset = size;
      const lines = (rest + buf.toString('utf8')).split('\n');
      rest = lines.pop();
      for (const line of lines) {
        const entry = JSON.parse(line);
        if (entry.event === 'input') bytes += Buffer.from(entry.bytes, 'base64').length;
      }
    }
    return bytes;
  };
}

// Sends the frames on one /pty page, then waits until the stand-in's input has not grown for
// 5 s (or has everything); returns the bytes it got.
async function pasteAndCount(z, claude, frames) {
  const count = inputCounter(claude.dir);
  const before = count();
  const page = await open(`ws://127.0.0.1:${z.port}/pty?t=${z.token}`, `http://127.0.0.1:${z.port}`);
  page.on('error', () => {});
  for (const frame of frames) page.send(frame);
  const total = frames.reduce((n, f) => n + f.length, 0);
  let last = -1;
  let still = performance.now();
  for (;;) {
    await new Promise((r) => setTimeout(r, 250));
    const now = count() - before;
    if (now !== last) { last = now; still = performance.now(); }
    if (now >= total || performance.now() - still > 5000) break;
  }
  page.terminate();
  return last;
}

{
  const claude = makeStandin();
  const z = await startZelvo({ standin: claude, config: {}, env: { ZELVO_WARMUP: 'off' } });
  try {
    const ui = await z.connectUi();
    await ui.next((e) => e.type === 'state' && e.state === 'ready', 20000);
    ui.close();
    const mib = (n) => `${(n / 1048576).toFixed(2)} MiB`;
    const one = await pasteAndCount(z, claude, [Buffer.alloc(16 << 20, 'a')]);
    console.log(`one paste of 16 MiB: ${mib(one)} reached the stand-in`);
    const many = await pasteAndCount(z, claude, Array.from({ length: 64 }, () => Buffer.alloc(1 << 20, 'b')));
    console.log(`64 pastes of 1 MiB: ${mib(many)} of 64.00 MiB reached the stand-in`);
  } finally {
    await z.stop();
    rmSync(claude.dir, { recursive: true, force: true });
  }
}
