// Relaunching and quitting from outside: with terminal input that waits for a Claude that reads
// nothing, with a captured command running, and with an update transfer that trickles.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { connect, createServer } from 'node:net';
import { test } from 'node:test';
import WebSocket from 'ws';
import { queuedBytes } from '../lib/http.mjs';
import { SANITIZER_ENV, slowSyncEnv, startZelvo } from '../lib/zelvo.mjs';
import { alive, makeStandin, waitUntil } from '../lib/standin.mjs';
import { startUpdateServer } from '../lib/updates.mjs';

const MiB = 1 << 20;
const state = (name) => (e) => e.type === 'state' && e.state === name;

async function startReady(claude, options = {}) {
  const z = await startZelvo({ standin: claude, config: {}, ...options });
  const ui = await z.connectUi();
  await ui.next(state('ready'), 30000);
  return { z, ui };
}

// A /pty page; refused upgrades resolve with their status instead of a page.
function connectPty(z) {
  const ws = new WebSocket(`ws://127.0.0.1:${z.port}/pty?t=${z.token}`, { origin: `http://127.0.0.1:${z.port}` });
  const page = { ws, closed: new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }))) };
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(page));
    ws.once('unexpected-response', (req, res) => resolve({ status: res.statusCode }));
    ws.once('error', reject);
  });
}

// Pages that each paste `size` bytes, and the wait until the application has read them all.
async function pastingPages(z, count, size) {
  const pages = [];
  for (let i = 0; i < count; i++) {
    const page = await connectPty(z);
    assert.ok(page.ws, `page ${i + 1} connects (status ${page.status})`);
    pages.push(page);
  }
  for (const page of pages) page.ws.send(Buffer.alloc(size, 'p'));
  await waitUntil(() => pages.every((p) => p.ws.bufferedAmount === 0), 60000, 'every paste sent');
  return pages;
}

const SANITIZED = SANITIZER_ENV.ASAN_OPTIONS !== undefined;

// One plain request on a new connection: its status, or how the connection failed.
function tryRequest(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    let text = '';
    socket.on('connect', () => socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
    socket.on('data', (chunk) => { text += chunk; });
    socket.on('error', (e) => resolve({ error: e.code }));
    socket.on('close', () => resolve(text ? { status: Number(text.split(' ')[1]) } : { error: 'closed unanswered' }));
  });
}

// Resolves once a server of this test listens on the port (and has let it go again).
function bindPort(port) {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => server.close(() => resolve()));
  });
}
const rssBytes = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;

// Every process, from /proc: its parent, group, state and command.
function processes() {
  const procs = new Map();
  for (const name of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const command = readFileSync(`/proc/${name}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
      procs.set(Number(name), { ppid: Number(fields[1]), pgid: Number(fields[2]), state: fields[0], command });
    } catch { /* gone meanwhile */ }
  }
  return procs;
}

// The process groups of the application's children.
function childGroups(pid) {
  const procs = processes();
  const descendants = (of) => [...procs].filter(([, p]) => p.ppid === of).flatMap(([child]) => [child, ...descendants(child)]);
  // Not the application's own group, which it shares with the test runner.
  const own = procs.get(pid).pgid;
  return [...new Set(descendants(pid).map((child) => procs.get(child).pgid))].filter((group) => group !== own);
}

// The processes of these groups that still run (a zombie has ended: only its reaping is left).
const running = (groups) => [...processes()].filter(([, p]) => groups.includes(p.pgid) && p.state !== 'Z')
  .map(([pid, p]) => `${pid} ${p.state} ${p.command}`);

test('relaunches and quits while pages hold input for a Claude that reads nothing: no crash', async (t) => {
  // Past the 16 MiB the terminal's input holds, so frames wait for room at every relaunch.
  for (const [count, size] of [[4, 6 * MiB], [32, 1 * MiB]]) {
    const claude = makeStandin({ readNoInput: true });
    const { z, ui } = await startReady(claude);
    try {
      for (let round = 0; round < 20; round++) {
        const pages = await pastingPages(z, count, size);
        ui.send({ type: 'relaunch' });
        // Every page's session ends with its terminal; the new one gets ready.
        await Promise.all(pages.map((p) => p.closed));
        await ui.next(state('ready'), 30000);
        assert.equal(z.proc.exitCode, null, `still running after relaunch ${round + 1} with ${count} pages`);
      }
    } finally {
      ui.close();
      assert.deepEqual(await z.stop(), { code: 0, signal: null }, `quit after the relaunches with ${count} pages`);
    }
    // 10 quits per setting: 20 made this file take 4.5 minutes on a loaded machine, too long for
    // its sanitized run.
    const quits = [];
    for (let round = 0; round < 10; round++) {
      const { z: quitting, ui: page } = await startReady(claude);
      await pastingPages(quitting, count, size);
      page.close();
      const asked = Date.now();
      assert.deepEqual(await quitting.stop(), { code: 0, signal: null }, `quit ${round + 1} with ${count} pages waiting`);
      quits.push(Date.now() - asked);
    }
    t.diagnostic(`${count} pages of ${size / MiB} MiB: 20 relaunches and 10 quits, each quit ${Math.min(...quits)}-${Math.max(...quits)} ms`);
  }
});

test('pages that paste and close give back their slots and memory; past the total bound a page is refused', async (t) => {
  const claude = makeStandin({ readNoInput: true });
  const { z, ui } = await startReady(claude);
  try {
    // The terminal's own input full first, so everything after it waits in the pages' sessions.
    const [first] = await pastingPages(z, 1, 16 * MiB);
    await waitUntil(() => queuedBytes(z.port) === 0, 30000, 'the first paste read');
    first.ws.close();
    await first.closed;
    // The first round only grows the allocator's arenas to what 32 sessions at once use; what
    // the rounds after it leave above that is what closed pages keep.
    let before = null;
    for (const size of [1 * MiB, 1 * MiB, 4 * MiB]) {
      const pages = await pastingPages(z, 32, size);
      const ends = [];
      for (const page of pages) page.closed.then((end) => ends.push(end));
      // 64 MiB in all: the pages past it are told, and their connection closes.
      const expected = size === MiB ? 0 : 32 - 16;
      await waitUntil(() => queuedBytes(z.port) === 0 && ends.length >= expected, 30000, 'every paste read');
      assert.equal(ends.length, expected, `pages of ${size / MiB} MiB refused`);
      for (const end of ends) assert.deepEqual(end, { code: 1013, reason: 'Claude is not reading what is typed: this input was not sent' });
      const closing = Date.now();
      for (const page of pages) page.ws.close();
      await Promise.all(pages.map((p) => p.closed));
      // Every slot free again within a second of the closes (the sanitized build is slower):
      // 32 new pages connect.
      const again = [];
      const by = closing + (SANITIZED ? 5000 : 1000);
      for (let i = 0; i < 32; i++) {
        let page = await connectPty(z);
        while (!page.ws && Date.now() < by) {
          await new Promise((r) => setTimeout(r, 50));
          page = await connectPty(z);
        }
        again.push(page);
      }
      const freed = Date.now() - closing;
      assert.ok(again.every((p) => p.ws), `32 pages connect again, got ${again.map((p) => p.status ?? 101)}`);
      for (const page of again) page.ws.close();
      await Promise.all(again.map((p) => p.closed));
      if (before === null) {
        before = rssBytes(z.proc.pid);
        continue;
      }
      // The sanitizers' allocator keeps what is freed in quarantine: only a figure there.
      if (!SANITIZED) await waitUntil(() => rssBytes(z.proc.pid) - before < 20 * MiB, 5000,
        `the memory of the closed pages given back (RSS ${(before / MiB).toFixed(1)} -> ${(rssBytes(z.proc.pid) / MiB).toFixed(1)} MiB)`);
      t.diagnostic(`pages of ${size / MiB} MiB: RSS ${(before / MiB).toFixed(1)} -> ${(rssBytes(z.proc.pid) / MiB).toFixed(1)} MiB, 32 slots free again ${freed} ms after the closes`);
    }
  } finally {
    ui.close();
    assert.deepEqual(await z.stop(), { code: 0, signal: null });
  }
});

test('a quit turns new connections away from its start, ends the open ones and frees the port', async (t) => {
  // Claude ignores the hang-up, so the terminal's stop holds the exit for its 2 s of checks.
  const claude = makeStandin({ ignoreHup: true });
  const { z, ui } = await startReady(claude);
  const pty = await connectPty(z);
  const idle = connect(z.port, '127.0.0.1');  // a connection that has sent no request yet
  await once(idle, 'connect');
  // Closed or reset: either way the exit ended them.
  const ended = (emitter) => new Promise((resolve) => { emitter.on('error', () => {}); emitter.on('close', resolve); });
  const ends = [ended(ui.ws), ended(pty.ws), ended(idle)];
  let exited = null;
  z.exited.then(() => { exited = Date.now(); });
  const quitting = Date.now();
  z.proc.kill('SIGTERM');
  const hup = await claude.waitFor((e) => e.event === 'signal' && e.name === 'SIGHUP', 10000, 'the hang-up of the exit');
  const during = await tryRequest(z.port);
  assert.equal(exited, null, 'the request was made while the exit ran');
  assert.deepEqual(during, { error: 'ECONNREFUSED' }, 'a connection during the exit is refused');
  await Promise.all(ends);
  const closed = Date.now() - quitting;
  // Claude is killed only after its 2 s of checks, before the process ends: still there, it
  // shows that the exit ended the connections, not the end of the process.
  assert.ok(alive(hup.pid), 'the open connections were ended while the exit still stopped Claude');
  assert.deepEqual(await z.exited, { code: 0, signal: null });
  const took = exited - quitting;
  await bindPort(z.port);
  await z.stop();
  t.diagnostic(`open connections ended ${closed} ms after SIGTERM, the process ${took} ms after it; the port was free at once`);
});

test('a quit ends within its one time limit while a task is held in a blocking job or a save is held', async (t) => {
  // Every sync of the named file's temporary file holds its write for 60 s.
  const cases = [
    {
      what: 'the start-up task held', file: 'background.js', options: { waitForStart: false },
      folder: (z) => join(z.dataDir, 'Zelvo'),
      // 2 s for the tasks, then the runtime's threads.
      log: /\[zelvo\] exit: 1 task\(s\) still running: start-up\n/,
    },
    {
      // The same 2 s cover the tasks and the saves they leave.
      what: 'a save of update.json held', file: 'update.json', options: {},
      folder: (z) => z.dataDir,
      begin: async (z) => (await z.connectUi()).send({ type: 'set-beta', on: true }),
    },
  ];
  for (const c of cases) {
    const z = await startZelvo({ ...c.options, env: slowSyncEnv(c.file, 60000) });
    try {
      await c.begin?.(z);
      await waitUntil(() => { try { return readdirSync(c.folder(z)).some((f) => f.startsWith(`${c.file}.`) && f.includes('.tmp-')); } catch { return false; } },
        20000, `${c.file} being written`);
      const quitting = Date.now();
      z.proc.kill('SIGTERM');
      const result = await z.exited;
      const took = Date.now() - quitting;
      assert.deepEqual(result, { code: 0, signal: null }, c.what);
      // The sanitized build is slower.
      assert.ok(took < (SANITIZED ? 6000 : 4000), `${c.what}: ended ${took} ms after SIGTERM`);
      if (c.log) assert.match(z.stderr(), c.log);
      t.diagnostic(`ended ${took} ms after SIGTERM with ${c.what}`);
    } finally {
      await z.stop();
    }
  }
});

test('a quit while `claude mcp list` runs leaves none of its processes behind', async () => {
  const claude = makeStandin({ mcpList: { delayMs: 60000 } });
  const z = await startZelvo({ standin: claude, config: {} });
  try {
    await claude.waitFor((e) => e.event === 'mcp-list', 20000);
    const groups = childGroups(z.proc.pid);
    assert.ok(groups.length > 0, 'the listing runs in a group of its own');
    assert.deepEqual(await z.stop(), { code: 0, signal: null });
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(running(groups), [], 'no process of the application\'s groups alive 1 s after its exit');
  } finally {
    await z.stop();
  }
});

test('a quit during an update transfer that trickles ends at once and frees the port', async (t) => {
  for (const what of ['manifest', 'package']) {
    const u = await startUpdateServer();
    const trickles = new Set();
    const trickle = (req, res) => {
      res.writeHead(200);
      const timer = setInterval(() => res.write('{'), 300);
      trickles.add(timer);
      res.on('close', () => clearInterval(timer));
    };
    if (what === 'manifest') {
      u.route('/updates/stable.json', trickle);
    } else {
      u.route('/p/slow.tar.gz', trickle);
      u.offer('stable', { version: '0.3.17', url: `${u.base}/p/slow.tar.gz`, signature: 'unused' });
    }
    const prefs = { beta: false, lastCheck: 253402207200, lastVersion: '0.3.16' };
    const z = await startZelvo({ dataFiles: { 'update.json': JSON.stringify(prefs) + '\n' }, env: { ...u.env, ZELVO_UPDATE: undefined } });
    let next = null;
    try {
      const ui = await z.connectUi();
      ui.send({ type: 'check-update' });
      const path = what === 'manifest' ? '/updates/stable.json' : '/p/slow.tar.gz';
      await waitUntil(() => u.requests.includes(path), 20000, `the ${what} request`);
      const quitting = Date.now();
      z.proc.kill('SIGTERM');
      const result = await z.exited;
      const took = Date.now() - quitting;
      assert.deepEqual(result, { code: 0, signal: null });
      assert.ok(took < 3000, `ended ${took} ms after SIGTERM during the ${what}`);
      next = await startZelvo({ port: z.port });
      assert.equal(next.port, z.port, 'a new start binds the port');
      t.diagnostic(`${what}: ended ${took} ms after SIGTERM, and the port was free`);
    } finally {
      for (const timer of trickles) clearInterval(timer);
      await z.stop();
      await next?.stop();
      await u.close();
    }
  }
});
