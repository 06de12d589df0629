// Terminal input when Claude Code stops reading: the stand-in is stopped (SIGSTOP) and eight
// terminal pages each paste 16 KiB into it. Then, per round:
//   1. the time for another page to connect (/ui upgrade answered and its replay received);
//   2. the time for the application to quit on SIGTERM.
// Waits are capped (10 s to connect, 20 s to quit, then SIGKILL), so a frozen server prints
// the cap instead of hanging. Prints figures; never fails on one.
//
//   ZELVO_HEADLESS=build/zelvo-headless node bench/terminal_input.mjs [rounds=3]
import { rmSync } from 'node:fs';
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
