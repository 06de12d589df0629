// The local server seen from outside: access checks, static routes, the page socket,
// the start-up line and the port-in-use exit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, mkdirSync, statSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { HEADLESS, startZelvo, tempDir, SOURCE_DIR } from '../lib/zelvo.mjs';
import { rawRequest, upgradeHeaders } from '../lib/http.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';

let z;
before(async () => { z = await startZelvo(); });
after(async () => { await z?.stop(); });

const host = () => `127.0.0.1:${z.port}`;
const origin = () => `http://127.0.0.1:${z.port}`;

test('every request with a wrong Host gets 421 "wrong host", whatever the path or method', async () => {
  for (const [h, path, method] of [
    [undefined, '/', 'GET'],
    [`localhost`, '/', 'GET'],
    [`LocalHost:${z.port}`, '/', 'GET'],
    [`127.0.0.1:0${z.port}`, '/vendor/xterm.js', 'GET'],
    [`[::1]:${z.port}`, '/nowhere', 'GET'],
    [`evil.example:${z.port}`, '/', 'POST'],
  ]) {
    const res = await rawRequest(z.port, { method, path, headers: { Host: h } });
    assert.equal(res.status, 421, `${h} ${method} ${path}`);
    assert.equal(res.body.toString(), 'wrong host');
    assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
  }
});

test('routes: exact paths, 404 and 405, the page without a token', async () => {
  const cases = [
    ['GET', '/', 200], ['GET', '/?anything=1', 200], ['POST', '/', 405], ['GET', '/api/config/', 404],
    ['GET', '/vendor/xterm.js/', 404], ['GET', '/nowhere', 404], ['PUT', '/ui', 405],
  ];
  for (const [method, path, status] of cases) {
    for (const h of [host(), `localhost:${z.port}`]) {
      const res = await rawRequest(z.port, { method, path, headers: { Host: h } });
      assert.equal(res.status, status, `${method} ${path} via ${h}`);
      if (status !== 200) assert.equal(res.body.length, 0);
    }
  }
});

test('static bodies are served unchanged with their types and cache header', async () => {
  const nm = join(SOURCE_DIR, 'node_modules/@xterm');
  const cases = [
    ['/vendor/xterm.js', 'text/javascript', join(nm, 'xterm/lib/xterm.js')],
    ['/vendor/xterm.css', 'text/css', join(nm, 'xterm/css/xterm.css')],
    ['/vendor/addon-fit.js', 'text/javascript', join(nm, 'addon-fit/lib/addon-fit.js')],
  ];
  for (const [path, type, file] of cases) {
    const res = await rawRequest(z.port, { path, headers: { Host: host() } });
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], type);
    assert.equal(res.headers['cache-control'], 'max-age=86400');
    assert.ok(res.body.equals(readFileSync(file)), path);
  }
  const page = await rawRequest(z.port, { path: '/', headers: { Host: host() } });
  assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(page.headers['cache-control'], undefined);
  assert.match(page.body.toString(), /^<!doctype html>/i);
  assert.doesNotMatch(page.body.toString(), /<script src=|<link rel="stylesheet"/);
});

test('upgrade refusals come first, with their exact texts', async () => {
  const good = { Host: host(), Origin: origin(), ...upgradeHeaders };
  const path = `/ui?t=${z.token}`;
  const cases = [
    [{ Connection: 'keep-alive' }, 400, "Connection header did not include 'upgrade'"],
    [{ Connection: undefined }, 400, "Connection header did not include 'upgrade'"],
    [{ Upgrade: 'h2c' }, 400, "`Upgrade` header did not include 'websocket'"],
    [{ 'Sec-WebSocket-Key': undefined }, 400, '`Sec-WebSocket-Key` header missing'],
    [{ 'Sec-WebSocket-Version': '8' }, 400, "`Sec-WebSocket-Version` header did not include '13'"],
  ];
  for (const endpoint of [path, `/pty?t=${z.token}`, '/ext']) {
    for (const [change, status, text] of cases) {
      const res = await rawRequest(z.port, { path: endpoint, headers: { ...good, Origin: 'http://evil', ...change } });
      assert.equal(res.status, status, `${endpoint} ${JSON.stringify(change)}`);
      assert.equal(res.body.toString(), text);
    }
  }
  // A token list naming upgrade counts.
  const listed = await rawRequest(z.port, { path, headers: { ...good, Connection: 'keep-alive, Upgrade' } });
  assert.equal(listed.status, 101);
  const old = await rawRequest(z.port, { path, version: '1.0', headers: good });
  assert.equal(old.status, 426);
  assert.equal(old.body.toString(), "WebSocket request couldn't be upgraded since no upgrade state was present");
});

test('/ui and /pty need the page origin and the token; /ext needs our extension', async () => {
  const base = { Host: host(), ...upgradeHeaders };
  const t = z.token;
  const cases = [
    [`/ui?t=${t}`, `http://localhost:${z.port}`, 101],
    [`/ui?app=1&t=${t}`, origin(), 101],
    [`/ui?t=${t}`, undefined, 403],
    [`/ui?t=${t}`, `${origin()}/`, 403],
    [`/ui?t=${t}`, 'http://127.0.0.1:8080', 403],
    [`/ui?t=${t.toUpperCase()}`, origin(), 403],
    [`/ui`, origin(), 403],
    [`/pty?x=1&t=${t}&t=other`, origin(), 101],
    [`/pty?t=other&t=${t}`, origin(), 403],
    [`/pty?t=${t.slice(0, 4)}%${t.charCodeAt(4).toString(16)}${t.slice(5)}`, origin(), 403],
    ['/ext', `chrome-extension://${extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'))}`, 101],
    ['/ext', 'chrome-extension://ppppppppppppppppppppppppppppppppp', 403],
    ['/ext', origin(), 403],
    ['/ext', undefined, 403],
  ];
  for (const [path, o, status] of cases) {
    const res = await rawRequest(z.port, { path, headers: { ...base, Origin: o } });
    assert.equal(res.status, status, `${path} from ${o}`);
    if (status === 403) assert.equal(res.body.length, 0);
  }
});

test('a page gets the latest events in type order, the replay, then live events', async () => {
  // The /ext upgrade of an earlier test opened and closed an extension connection: wait
  // until its end has been handled.
  const probe = await z.connectUi();
  await probe.next((e) => e.type === 'ext' && e.connected === false);
  probe.close();
  const ui = await z.connectUi();
  const app = await ui.next();
  assert.deepEqual(app, { type: 'app', version: '0.3.16' });
  assert.equal((await ui.next()).type, 'audio');
  assert.deepEqual(await ui.next(), { type: 'ext', connected: false });
  assert.equal((await ui.next()).type, 'extension');
  assert.deepEqual(await ui.next(), { type: 'meet', inCall: false, captions: false, app: null });
  assert.deepEqual(await ui.next(), { type: 'pin', on: false });
  // Without settings the start-up asks for them.
  assert.deepEqual(await ui.next(), { type: 'state', state: 'setup', detail: 'waiting for setup' });
  assert.deepEqual(await ui.next(),
    { type: 'update', enabled: false, beta: false, ready: null, notes: null, status: null, updated: null });
  assert.deepEqual(await ui.next(), { type: 'replay', events: [] });

  z.publish({ type: 'sent', n: 1 });
  z.publish({ type: 'caption', partial: true, text: 'live only' });
  assert.deepEqual(await ui.next(), { type: 'sent', n: 1 });
  assert.deepEqual(await ui.next(), { type: 'caption', partial: true, text: 'live only' });

  // Frames the page sends that are no command are ignored and the session goes on.
  for (const frame of ['hello', '[1]', '{"type":7}', '{"type":"nope"}', '{}']) ui.send(frame);
  ui.ws.send(Buffer.from([1, 2, 3]), { binary: true });
  z.publish({ type: 'sent', n: 2 });
  assert.deepEqual(await ui.next(), { type: 'sent', n: 2 });

  const late = await z.connectUi({ host: `localhost:${z.port}`, origin: `http://localhost:${z.port}` });
  await late.next((e) => e.type === 'pin');
  const replay = await late.next((e) => e.type === 'replay');
  assert.deepEqual(replay.events, [{ type: 'sent', n: 1 }, { type: 'sent', n: 2 }]);
  ui.close();
  late.close();
});

// The most the kernel holds for one page's connection: the page's receive buffer and the
// server's send buffer for it (SO_RCVBUF and SO_SNDBUF, as ss reports them), not the system's
// maximum, which can be many times more. A lagging page only loses texts once more than this
// is waiting.
function connectionBufferBytes(ui) {
  const page = ui.ws._socket.localPort;
  const listing = spawnSync('ss', ['-tmnH', 'state', 'established'], { encoding: 'utf8' }).stdout;
  let receive = null, send = null;
  for (const [, local, peer, rb, tb] of listing.matchAll(/\S+:(\d+)\s+\S+:(\d+)\s+skmem:\(r\d+,rb(\d+),t\d+,tb(\d+)/g)) {
    if (Number(local) === page && Number(peer) === z.port) receive = Number(rb);
    if (Number(local) === z.port && Number(peer) === page) send = Number(tb);
  }
  assert.ok(receive && send, `the page's connection in ss's listing:\n${listing}`);
  return receive + send;
}

test('a page that does not read keeps its connection and goes on with the oldest text held', async (t) => {
  const ui = await z.connectUi();
  await ui.next((e) => e.type === 'replay');
  const reader = await z.connectUi();
  await reader.next((e) => e.type === 'replay');
  ui.ws.pause();
  // Enough to fill both socket buffers and then the hub's queue of 1024 several times over.
  const payload = 'x'.repeat(10000);
  const buffers = connectionBufferBytes(ui);
  const count = Math.ceil(buffers / payload.length) + 3 * 1024;
  for (let i = 0; i < count; i++) z.publish({ type: 'error', i, payload });
  z.publish({ type: 'error', i: 'last' });
  // A page that reads has everything once 'last' arrives: the hub has published it all.
  await reader.next((e) => e.i === 'last', 60000);
  reader.close();
  ui.ws.resume();
  const last = await ui.next((e) => e.i === 'last', 60000);
  assert.equal(last.i, 'last');
  const got = ui.events.length;
  assert.ok(got < count, `a lagging page loses the oldest texts (kept ${got} of ${count})`);
  t.diagnostic(`${count} texts of ${payload.length} bytes for buffers of ${buffers} bytes; the lagging page kept ${got}`);
  ui.close();
});

test('standard error holds the start-up line and never the token', async () => {
  assert.match(z.stderr(), new RegExp(`^\\[zelvo\\] UI: http://127\\.0\\.0\\.1:${z.port}/$`, 'm'));
  assert.ok(!z.stderr().includes(z.token));
  assert.ok(!z.stderr().includes('t='));
});

test('a taken port shows the dialog, touches nothing and exits 1', async () => {
  const blocker = createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const port = blocker.address().port;
  const other = await startZelvo({ port, waitForUrl: false, keepFiles: true });
  const { code } = await other.exited;
  blocker.close();
  assert.equal(code, 1);
  assert.match(other.stderr(), new RegExp(`Zelvo can't start: Port ${port} is already in use \\(Address already in use\\)\\.`));
  assert.match(other.stderr(), /Is another copy of Zelvo \(or the older "Corvan" app\) still running\? Quit it and open Zelvo again\./);
  assert.ok(!existsSync(other.dataDir), 'the data folder is not created');
  assert.ok(!existsSync(`/tmp/cc-socks/${other.proc.pid}.sock`));
  await other.stop();
});

test('ZELVO_PORT=0 serves on the port the system chose', async () => {
  const zero = await startZelvo({ port: 0 });
  const port = Number(new URL(zero.url).port);
  assert.ok(port > 0);
  assert.match(zero.stderr(), new RegExp(`UI: http://127\\.0\\.0\\.1:${port}/`));
  const res = await rawRequest(port, { path: '/', headers: { Host: `127.0.0.1:${port}` } });
  assert.equal(res.status, 200);
  await zero.stop();
});

test('start-up reads ui-state.json; exit removes the messaging socket', async () => {
  const dataDir = join(tempDir(), 'nested', 'data');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'ui-state.json'), '{"pinned":true}');
  const pinned = await startZelvo({ dataDir });
  const ui = await pinned.connectUi();
  await ui.next((e) => e.type === 'pin' && e.on === true);
  const sock = `/tmp/cc-socks/${pinned.proc.pid}.sock`;
  assert.ok(existsSync(sock));
  ui.close();
  const { code } = await pinned.stop();
  assert.equal(code, 0);
  assert.ok(!existsSync(sock), 'the messaging socket file is removed on exit');

  for (const bad of ['{"pinned":"yes"}', '[true]', '', 'not json']) {
    writeFileSync(join(dataDir, 'ui-state.json'), bad);
    const again = await startZelvo({ dataDir });
    const c = await again.connectUi();
    assert.deepEqual(await c.next((e) => e.type === 'pin'), { type: 'pin', on: false }, bad);
    c.close();
    await again.stop();
  }
});

// The binary in a mount namespace of its own, under umask 000, whose /tmp is empty but for the
// test's folder (the process's working folder) and the tree the binary lives in, both bound back
// from the /tmp they were under: the socket folder is then this copy's to make.
function privateTmpWrapper(prepare = '') {
  const wrapper = join(tempDir('zelvo-umask-'), 'zelvo-headless');
  writeFileSync(wrapper, `#!/bin/sh
exec unshare -m sh -c '
keep() {
  case $1 in /tmp/?*) ;; *) return 0 ;; esac
  p=\${1#/tmp/} && p=/tmp/\${p%%/*}
  [ -d "$p" ] || { mkdir "$p" && mount --no-canonicalize --bind ".\${p#/tmp}" "$p"; }
}
r=$(pwd -P) && b=$(readlink -f "$0") && cd /tmp && mount -t tmpfs -o mode=1777 tmpfs /tmp &&
keep "$r" && keep "$b" && cd "$r" && ${prepare} umask 000 && exec "$b"' "${HEADLESS}"
`, { mode: 0o755 });
  return wrapper;
}

// Root alone is not enough: in a chroot whose root is no mount point, unshare cannot make the
// mounts private, and the test must not mount over the machine's own /tmp.
function mountNamespaceRefusal() {
  if (process.getuid() !== 0) return 'needs root for a mount namespace';
  const probe = spawnSync('unshare', ['-m', 'true'], { encoding: 'utf8' });
  return probe.status === 0 ? false : `no private mount namespace here: ${(probe.stderr || probe.error?.message || '').trim()}`;
}

test('under umask 000 the socket folder is made owner-only; one of ours that others may write is refused', { skip: mountNamespaceRefusal() }, async () => {
  const made = await startZelvo({ binary: privateTmpWrapper() });
  try {
    const folder = `/proc/${made.proc.pid}/root/tmp/cc-socks`;  // seen through the copy's own mounts
    assert.equal(statSync(folder).mode & 0o7777, 0o700);
    assert.equal(statSync(`${folder}/${made.proc.pid}.sock`).mode & 0o777, 0o600);
  } finally {
    await made.stop();
  }
  for (const mode of ['0777', '1777', '0770']) {
    // Ends with exit code 1 before it gives its address; the error carries its standard error.
    await assert.rejects(startZelvo({ binary: privateTmpWrapper(`mkdir -m ${mode} /tmp/cc-socks &&`) }),
      /"code":1[\s\S]*\/tmp\/cc-socks is ours but other users may write to it; remove it and start Zelvo again/, mode);
  }
});

test('a pin whose save fails still reaches the pages, and the failure is logged', async () => {
  const dataDir = join(tempDir(), 'data');
  mkdirSync(join(dataDir, 'ui-state.json'), { recursive: true });
  writeFileSync(join(dataDir, 'ui-state.json', 'keep'), 'x');  // a folder in the file's place
  const pinned = await startZelvo({ dataDir });
  try {
    const ui = await pinned.connectUi();
    await ui.next((e) => e.type === 'pin' && e.on === false);
    ui.send(JSON.stringify({ type: 'pin' }));
    await ui.next((e) => e.type === 'pin' && e.on === true);
    await pinned.waitForLog(new RegExp(`\\[zelvo\\] can't save ${dataDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/ui-state\\.json: \\S`));
    ui.close();
  } finally {
    await pinned.stop();
  }
});
