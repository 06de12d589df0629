// Hostile input from outside: oversized and malformed requests, huge frames and captions,
// crowds of idle connections, other local users, forged log lines and leftovers of killed runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import WebSocket from 'ws';
import { HEADLESS, startZelvo, tempDir, SOURCE_DIR } from '../lib/zelvo.mjs';
import { answerOf, rawRequest, upgradeHeaders } from '../lib/http.mjs';
import { makeStandin } from '../lib/standin.mjs';
import { anotherUser, pipelinedFlood } from '../lib/flood.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';

const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));

let z;
before(async () => { z = await startZelvo(); });
after(async () => { await z?.stop(); });

const host = () => `127.0.0.1:${z.port}`;

// Writes raw bytes and resolves with what came back once the server closes.
function rawExchange(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', (e) => (e.code === 'ECONNRESET' ? resolve(Buffer.concat(chunks).toString('latin1')) : reject(e)));
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
    socket.write(bytes);
  });
}
const statusOf = (text) => Number(text.split(' ')[1]);

function openExt() {
  const ws = new WebSocket(`ws://${host()}/ext`, { origin: `chrome-extension://${EXTENSION_ID}`, maxPayload: 0 });
  return new Promise((resolve, reject) => { ws.once('open', () => resolve(ws)); ws.once('error', reject); });
}
const closed = (ws) => new Promise((resolve) => ws.once('close', (code) => resolve(code)));
// The close code, or a failure when the socket is still open after the time: the extension's
// idle time-out would close it a minute later whatever it was sent.
const closedWithin = (ws, ms, what) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`${what}: still open after ${ms} ms`)), ms);
  ws.once('close', (code) => { clearTimeout(timer); resolve(code); });
});
// Resolves once the peer answers a ping: it is open and has read all that was sent before.
const pong = (ws, ms, what) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`${what}: no pong within ${ms} ms`)), ms);
  ws.once('pong', () => { clearTimeout(timer); resolve(); });
  ws.once('close', (code) => { clearTimeout(timer); reject(new Error(`${what}: closed with ${code}`)); });
  ws.ping();
});

test('bodies, request lines and headers past the limits get their status, not a reset', async () => {
  const cases = [
    ['declared 9 MiB, body never sent', `POST /api/config HTTP/1.1\r\nHost: ${host()}\r\nContent-Type: application/json\r\nContent-Length: ${9 << 20}\r\n\r\n`, 413],
    ['declared 3 MiB, wrong type first', `POST /api/config HTTP/1.1\r\nHost: ${host()}\r\nContent-Type: text/plain\r\nContent-Length: ${3 << 20}\r\n\r\n`, 415],
    ['chunked past 2 MiB', `POST /api/config HTTP/1.1\r\nHost: ${host()}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n` +
      `100000\r\n${'['.repeat(1 << 20)}\r\n`.repeat(3), 413],
    ['a body on another route', `GET / HTTP/1.1\r\nHost: ${host()}\r\nContent-Length: ${3 << 20}\r\n\r\n`, 413],
    ['malformed request line', 'GET\x01/ HTTP/1.1\r\n\r\n', 400],
    ['no version', `GET /\r\nHost: ${host()}\r\n\r\n`, 400],
    ['headers of 16 KiB', `GET / HTTP/1.1\r\nHost: ${host()}\r\nX-Pad: ${'p'.repeat(16 << 10)}\r\n\r\n`, 431],
  ];
  for (const [what, bytes, status] of cases) {
    const reply = await rawExchange(z.port, bytes);
    assert.equal(statusOf(reply), status, `${what}: ${reply.slice(0, 200)}`);
  }
  const big = await rawExchange(z.port, cases[0][1]);
  assert.match(big, /\r\n\r\nFailed to buffer the request body: length limit exceeded$/);
});

test('numbers too large and deep nesting are invalid JSON: 400, and the process lives on', async () => {
  const bodies = ['{"a":1e999}', '1e400', '-1e400', '9'.repeat(100000), '['.repeat(1e6) + ']'.repeat(1e6)];
  for (const body of bodies) {
    for (const token of [undefined, z.token]) {
      const res = await rawRequest(z.port, {
        method: 'POST', path: '/api/config', body,
        headers: { Host: host(), 'Content-Type': 'application/json', 'x-zelvo': token },
      });
      assert.equal(res.status, 400, body.slice(0, 20));
      assert.match(res.body.toString(), /^Failed to parse the request body as JSON: \S/);
    }
  }
  assert.equal(z.proc.exitCode, null);
});

test('a token in a URL fragment is refused with 403 on the socket routes', async () => {
  for (const path of ['/ui#t=' + z.token, '/pty#?t=' + z.token, `/ui?x#t=${z.token}`]) {
    const res = await rawRequest(z.port, { path, headers: { Host: host(), Origin: `http://${host()}`, ...upgradeHeaders } });
    assert.equal(res.status, 403, path);
  }
});

test('over-long frames close their connection; over-long captions and names are cut', async () => {
  const ui = await z.connectUi();
  const ext = await openExt();
  const text = 'é'.repeat(3000);
  ext.send(JSON.stringify({ type: 'final', speaker: 'N'.repeat(500), text: `${text} tail` }));
  const caption = await ui.next((e) => e.type === 'caption');
  assert.equal(caption.text, 'é'.repeat(2000));
  assert.equal(caption.speaker, 'N'.repeat(200));
  // Closed with 1009, or torn down while the client still writes (1006).
  ext.send(JSON.stringify({ type: 'final', speaker: 'A', text: 'x'.repeat(1 << 20) }));
  assert.ok([1006, 1009].includes(await closedWithin(ext, 10000, '/ext after 1 MiB')));
  // Not a normal end: the log says why, once.
  await z.waitForLog('[zelvo] /ext read: The WebSocket message exceeded the locally configured limit\n');
  assert.equal(z.stderr().split('\n').filter((l) => l.startsWith('[zelvo] /ext')).length, 1, z.stderr());

  const pty = new WebSocket(`ws://${host()}/pty?t=${z.token}`, { origin: `http://${host()}` });
  await new Promise((resolve, reject) => { pty.once('open', resolve); pty.once('error', reject); });
  pty.send(Buffer.alloc(17 << 20, 0x61));
  assert.ok([1006, 1009].includes(await closedWithin(pty, 10000, '/pty after 17 MiB')));
  ui.close();
});

test('each page and extension socket takes a message of its limit and closes at once on one byte more', async () => {
  const routes = [
    ['/ui', 64 << 10, async () => (await z.connectUi()).ws],
    ['/ext', 256 << 10, openExt],
  ];
  for (const [route, limit, open] of routes) {
    const ws = await open();
    ws.send('x'.repeat(limit));
    await pong(ws, 10000, `${route} after ${limit} bytes`);
    ws.send('x'.repeat(limit + 1));
    const code = await closedWithin(ws, 10000, `${route} after ${limit + 1} bytes`);
    assert.ok([1006, 1009].includes(code), `${route}: ${code}`);
  }
});

test('a crowd of idle connections never keeps a page with the token out', async () => {
  const idle = [];
  for (let i = 0; i < 150; i++) {
    idle.push(await new Promise((resolve, reject) => {
      const s = connect(z.port, '127.0.0.1', () => resolve(s));
      s.on('error', () => {});
      s.once('error', reject);
    }));
  }
  try {
    const ui = await z.connectUi();
    await ui.next((e) => e.type === 'replay');
    ui.close();
    // The extension's routes have their own cap, answered with 503.
    const exts = [];
    for (let i = 0; i < 16; i++) exts.push(await openExt());
    await assert.rejects(openExt(), /503/);
    for (const e of exts) e.close();
  } finally {
    for (const s of idle) s.destroy();
  }
});

test('/ext, /ui and /pty refuse another local user, whatever Origin it sends', { skip: process.getuid() !== 0 && 'needs root to connect as another user' }, () => {
  const script = `
    const s = require('net').connect(${z.port}, '127.0.0.1', () => s.write(process.argv[1]));
    let got = ''; s.on('data', (d) => { got += d; s.destroy(); console.log(got.split(' ')[1]); });`;
  const cases = [
    ['/ext', `chrome-extension://${EXTENSION_ID}`],
    [`/ui?t=${z.token}`, `http://${host()}`],
    [`/pty?t=${z.token}`, `http://${host()}`],
  ];
  for (const [path, origin] of cases) {
    const head = `GET ${path} HTTP/1.1\r\nHost: ${host()}\r\nOrigin: ${origin}\r\n` +
      Object.entries(upgradeHeaders).map(([k, v]) => `${k}: ${v}\r\n`).join('') + '\r\n';
    const run = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', script, head],
      { encoding: 'utf8', timeout: 20000 });
    assert.equal(run.stdout.trim(), '403', `${path}: ${run.stderr}`);
  }
});

test('another local user that holds the descriptors gets no socket route upgraded, and the refusal is logged', { skip: process.getuid() !== 0 && 'needs root to connect as another user' }, async () => {
  // The application may open 256 descriptors; the other user holds more connections than that.
  const wrapperDir = tempDir('zelvo-nofile-');
  const binary = join(wrapperDir, 'zelvo-headless');
  writeFileSync(binary, `#!/bin/sh\nexec prlimit --nofile=256:256 -- "${HEADLESS}" "$@"\n`, { mode: 0o755 });
  const zl = await startZelvo({ binary, env: { ZELVO_WARMUP: 'off' } });
  const h = `127.0.0.1:${zl.port}`;
  const heads = [['/ext', `chrome-extension://${EXTENSION_ID}`], [`/ui?t=${zl.token}`, `http://${h}`], [`/pty?t=${zl.token}`, `http://${h}`]]
    .map(([path, origin]) => `GET ${path} HTTP/1.1\r\nHost: ${h}\r\nOrigin: ${origin}\r\n` +
      Object.entries(upgradeHeaders).map(([k, v]) => `${k}: ${v}\r\n`).join('') + '\r\n');
  // 400 connections that send nothing, each replaced as soon as the server closes it, and
  // rounds of 16 upgrades on each route, each answered, closed or reset; then, the crowd gone,
  // one round more. Another user's connections give way first, so during the crowd an upgrade
  // may be closed before it is read.
  const script = `
    const net = require('net');
    const port = ${zl.port}, heads = JSON.parse(process.argv[1]);
    let crowd = true;
    const held = new Set();
    const idle = () => {
      const s = net.connect(port, '127.0.0.1');
      held.add(s);
      s.on('error', () => {});
      s.on('close', () => { held.delete(s); if (crowd) setTimeout(idle, 5); });
    };
    for (let i = 0; i < 400; i++) idle();
    const attempt = (head) => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => s.write(head));
      let got = '';
      const done = (what) => { clearTimeout(timer); s.destroy(); resolve(what); };
      const timer = setTimeout(() => done('silent'), 5000);
      s.on('data', (d) => { got += d; if (got.includes('\\r\\n')) done(got.split(' ')[1]); });
      s.on('error', () => done('reset'));
      s.on('close', () => done('closed'));
    });
    (async () => {
      await new Promise((r) => setTimeout(r, 500));
      const round = async (counts) => {
        for (const status of await Promise.all(heads.flatMap((head) => Array.from({ length: 16 }, () => attempt(head)))))
          counts[status] = (counts[status] ?? 0) + 1;
      };
      const during = {}, after = {};
      for (let i = 0; i < 10; i++) await round(during);
      crowd = false;
      for (const s of held) s.destroy();
      await new Promise((r) => setTimeout(r, 500));
      await round(after);
      console.log(JSON.stringify({ during, after }));
      process.exit(0);
    })();`;
  try {
    const run = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', script, JSON.stringify(heads)],
      { encoding: 'utf8', timeout: 60000 });
    const { during, after } = JSON.parse(run.stdout || '{}');
    assert.ok(during && after, `${run.stdout} ${run.stderr}`);
    assert.equal(during['101'], undefined, `upgraded: ${run.stdout}`);
    assert.deepEqual(after, { 403: 48 }, `after the crowd: ${run.stdout}`);
    // One line per kind of refusal, however many there were.
    await zl.waitForLog('[zelvo] server: refused ');
    const refusals = zl.stderr().split('\n').filter((l) => l.startsWith('[zelvo] server: refused '));
    assert.ok(refusals.length <= 2, refusals.join('\n'));
  } finally {
    await zl.stop();
    rmSync(wrapperDir, { recursive: true, force: true });
  }
});

test('log lines escape control characters and cut long values', async () => {
  const context = 'Sales\n[zelvo] forged line\t' + 'x'.repeat(1 << 20);
  const res = await rawRequest(z.port, {
    method: 'POST', path: '/api/config', body: JSON.stringify({ context }),
    headers: { Host: host(), 'Content-Type': 'application/json', 'x-zelvo': z.token },
  });
  assert.equal(res.status, 200);
  const deadline = Date.now() + 10000;
  while (!z.stderr().includes('starting Claude') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  const lines = z.stderr().split('\n');
  assert.ok(!lines.some((l) => l.startsWith('[zelvo] forged')));
  const starting = lines.find((l) => l.startsWith('[zelvo] starting Claude: context: Sales\\n[zelvo] forged line\\t'));
  assert.ok(starting, z.stderr().slice(0, 2000));
  assert.ok(starting.length < 1000, `${starting.length} characters`);
});

test('pending lines are bounded while Claude takes none, and the log says so once', async () => {
  const ext = await openExt();
  for (let i = 0; i < 1200; i++) ext.send(JSON.stringify({ type: 'final', speaker: 'Ana', text: `line ${i} of a long call` }));
  ext.close();
  await closed(ext);
  const deadline = Date.now() + 10000;
  while (!z.stderr().includes('transcript: ') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.equal(z.stderr().split('\n').filter((l) => l.startsWith('[zelvo] transcript: Claude is not taking lines')).length, 1);
});

test('leftovers of killed runs are removed at start; live or foreign ones stay', async () => {
  // A process that binds a messaging socket under its own id and is then killed.
  const killed = spawn(process.execPath, ['-e', `
    const p = '/tmp/cc-socks/' + process.pid + '.sock';
    require('net').createServer().listen(p, () => { console.log(p); process.kill(process.pid, 'SIGKILL'); });`],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  mkdirSync('/tmp/cc-socks', { recursive: true });
  let socketPath = '';
  killed.stdout.on('data', (d) => { socketPath += d; });
  await new Promise((resolve) => killed.on('exit', resolve));
  socketPath = socketPath.trim();
  assert.ok(existsSync(socketPath));

  const dataDir = tempDir('zelvo-leftovers-');
  mkdirSync(join(dataDir, 'workspace'), { recursive: true });
  const stale = [join(dataDir, `config.json.tmp-${killed.pid}`), join(dataDir, 'workspace', `assistant-prompt.md.tmp-${killed.pid}`)];
  const live = join(dataDir, `config.json.tmp-${process.pid}`);
  for (const f of [...stale, live]) writeFileSync(f, 'half');
  const again = await startZelvo({ dataDir, waitForStart: false });
  try {
    for (const f of stale) assert.equal(existsSync(f), false, f);
    assert.equal(existsSync(socketPath), false, socketPath);
    assert.equal(existsSync(live), true, 'a file of a live process stays');
  } finally {
    await again.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('an idle flood from another local user costs no request its answer; saves sent at once are each answered', async () => {
  const claude = makeStandin({ mcpList: { delayMs: 1500, stdout: 'docs: https://docs.example/mcp - \u2714 Connected\n' } });
  const zf = await startZelvo({ standin: claude, env: { ZELVO_WARMUP: 'off' } });
  // 200 connections that never send a byte, each replaced as soon as the server closes it.
  const script = `
    const net = require('net');
    let open = 0;
    const one = () => {
      const s = net.connect(${zf.port}, '127.0.0.1', () => { if (++open === 200) console.log('flooding'); });
      s.on('error', () => {});
      s.on('close', () => setImmediate(one));
    };
    for (let i = 0; i < 200; i++) one();`;
  const argv = anotherUser(script);
  const flood = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await new Promise((resolve) => flood.stdout.once('data', resolve));
    const save = (i) => answerOf(zf.port, { method: 'POST', path: '/api/config', token: zf.token, body: JSON.stringify({ afterCallPrompt: `prompt ${i}` }) });
    // Each listing takes 1.5 s, long enough for the flood to pass the limit many times over.
    const listings = Promise.all([0, 1, 2].map(() => answerOf(zf.port, { path: '/api/connectors?fresh=1', token: zf.token })));
    const saves = [];
    for (let i = 0; i < 10; i++) saves.push(await save(i));
    for (const answer of await listings) assert.deepEqual(answer, { status: 200, body: '["docs"]' });
    for (const answer of saves) assert.equal(answer?.status, 200, JSON.stringify(answer));
    flood.kill();
    // More at once than are served at once: each gets its answer, 200 or 503.
    const burst = await Promise.all(Array.from({ length: 300 }, (_, i) => save(i)));
    const statuses = new Set(burst.map((a) => a?.status ?? 'none'));
    assert.ok([...statuses].every((s) => s === 200 || s === 503), [...statuses].join(', '));
    assert.ok(statuses.has(200));
  } finally {
    flood.kill();
    await zf.stop();
  }
});

test('a pipelined flood that never reads from another local user keeps no save or socket out', async () => {
  const zf = await startZelvo({ env: { ZELVO_WARMUP: 'off' } });
  const flood = await pipelinedFlood(zf.port, { connections: 64, requests: 32 });
  try {
    const openSocket = (path, origin) => {
      const ws = new WebSocket(`ws://127.0.0.1:${zf.port}${path}`, { origin });
      return new Promise((resolve, reject) => { ws.once('open', () => resolve(ws)); ws.once('error', reject); });
    };
    // Several rounds, so the flood has had its time to take whatever it can hold.
    for (let round = 0; round < 8; round++) {
      const saved = await answerOf(zf.port, { method: 'POST', path: '/api/config', token: zf.token,
        body: JSON.stringify({ afterCallPrompt: `prompt ${round}` }) });
      assert.equal(saved?.status, 200, `round ${round}: ${JSON.stringify(saved)}`);
      const ui = await zf.connectUi();
      await ui.next((e) => e.type === 'replay');
      const sockets = [
        await openSocket(`/pty?t=${zf.token}`, `http://127.0.0.1:${zf.port}`),
        await openSocket('/ext', `chrome-extension://${EXTENSION_ID}`),
      ];
      ui.close();
      for (const s of sockets) s.close();
    }
  } finally {
    await flood.stop();
    await zf.stop();
  }
});

test('bodies declared at 2 MiB that never arrive: past the cap another user\'s first ones are closed', async () => {
  const zb = await startZelvo({ env: { ZELVO_WARMUP: 'off' } });
  // 17 connections in turn, each declaring 2 MiB and sending a few bytes of it; then which of
  // them the server has closed.
  const script = `
    const net = require('net');
    const head = 'POST /api/config HTTP/1.1\\r\\nHost: 127.0.0.1:${zb.port}\\r\\nContent-Type: application/json\\r\\n' +
      'Content-Length: ${2 << 20}\\r\\n\\r\\n{"a":';
    const closed = new Set();
    (async () => {
      for (let i = 0; i < 17; i++) {
        await new Promise((resolve) => {
          const s = net.connect(${zb.port}, '127.0.0.1', () => s.write(head, resolve));
          s.on('error', () => {});
          s.on('close', () => closed.add(i));
        });
        await new Promise((r) => setTimeout(r, 50));
      }
      await new Promise((r) => setTimeout(r, 1000));
      console.log(JSON.stringify([...closed].sort((a, b) => a - b)));
      process.exit(0);
    })();`;
  const argv = anotherUser(script);
  try {
    const run = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', timeout: 20000 });
    const closed = JSON.parse(run.stdout || 'null');
    assert.ok(Array.isArray(closed), `${run.stdout} ${run.stderr}`);
    // 16 of them and what each connection costs besides pass the cap: the oldest go, the rest stay.
    assert.ok(closed.length >= 1 && closed.length <= 2, JSON.stringify(closed));
    assert.deepEqual(closed, closed.map((_, i) => i), JSON.stringify(closed));
    const saved = await answerOf(zb.port, { method: 'POST', path: '/api/config', token: zb.token,
      body: JSON.stringify({ afterCallPrompt: 'after the bodies' }) });
    assert.equal(saved?.status, 200, JSON.stringify(saved));
  } finally {
    await zb.stop();
  }
});

test('a quit while another user\'s bodies trickle in leaves no connection task running', async () => {
  // A cancel that reaches a body's read between two of its chunks is easily missed; a few
  // quits, so that one of them meets that moment.
  for (let attempt = 0; attempt < 3; attempt++) {
    const zq = await startZelvo({ env: { ZELVO_WARMUP: 'off' } });
    const script = `
      const net = require('net');
      const head = 'POST /api/config HTTP/1.1\\r\\nHost: 127.0.0.1:${zq.port}\\r\\nContent-Type: application/json\\r\\n' +
        'Content-Length: ${2 << 20}\\r\\n\\r\\n';
      for (let i = 0; i < 15; i++) {
        const s = net.connect(${zq.port}, '127.0.0.1', () => {
          s.write(head);
          const t = setInterval(() => s.write(Buffer.alloc(512, 0x20)), 1);
          s.on('close', () => clearInterval(t));
        });
        s.on('error', () => {});
      }
      setTimeout(() => console.log('trickling'), 1000);
      setInterval(() => {}, 1000);`;
    const argv = anotherUser(script);
    const flood = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      await new Promise((resolve) => flood.stdout.once('data', resolve));
      await zq.stop();
      assert.ok(!zq.stderr().includes('still running'), zq.stderr());
    } finally {
      flood.kill('SIGKILL');
      await zq.stop();
    }
  }
});
