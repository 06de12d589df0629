// Self-update from outside: a local HTTPS update server with its own certificate authority
// and minisign key, zelvo-headless installed in a bundle folder, /ui commands and events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import WebSocket from 'ws';
import { HEADLESS, SOURCE_DIR, connectUi, freePort, slowSyncEnv, startZelvo } from '../lib/zelvo.mjs';
import { waitUntil } from '../lib/standin.mjs';
import {
  EXE, NEW_EXE, NOT_DUE, PLATFORM, assertSameBytes, checkOnce as check, installBundle, makeKeyPair, offerSigned, startUpdateServer,
  startWithUpdates as start,
} from '../lib/updates.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';

function connectExt(z) {
  const id = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));
  const ws = new WebSocket(`ws://127.0.0.1:${z.port}/ext`, { origin: `chrome-extension://${id}` });
  return new Promise((resolve, reject) => { ws.once('open', () => resolve(ws)); ws.once('error', reject); });
}

// Log lines travel on another pipe than the events: wait for them.
const waitLog = (z, pattern) => waitUntil(() => pattern.test(z.stderr()), 10000, `${pattern} in the log`);

const waitExit = (z, ms = 20000) => Promise.race([z.exited, new Promise((_, r) => setTimeout(() => r(new Error('no exit')), ms))]);

test('a newer version is fetched, verified and kept, and installed on request as the same process', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  // What an installation cut short left beside the bundle: an ended process's goes at start, a
  // live one's (process 1) stays.
  const pidMax = Number(readFileSync('/proc/sys/kernel/pid_max', 'utf8'));
  const ended = join(app.root, `Apps/.Zelvo.app.old-${pidMax + 1}`);
  const live = join(app.root, 'Apps/.Zelvo.app.new-1');
  for (const dir of [ended, live]) {
    mkdirSync(join(dir, 'bin'), { recursive: true });
    writeFileSync(join(dir, 'bin/zelvo'), 'left');
  }
  const { z, ui } = await start(u, { binary: app.exe, marker: app.marker });
  try {
    assert.deepEqual(readdirSync(join(app.root, 'Apps')).sort(), ['.Zelvo.app.new-1', 'Zelvo.app']);
    rmSync(live, { recursive: true });
    const pkg = u.makePackage({ [EXE]: NEW_EXE, 'share/notes.txt': { text: 'new' } });
    const path = offerSigned(u, 'stable', pkg, { notes: 'Faster answers.' });
    const before = Math.floor(Date.now() / 1000);
    const first = await check(ui);
    assert.deepEqual(first.statuses, ['checking', 'downloading', null]);
    assert.equal(first.event.ready, '0.3.17');
    assert.equal(first.event.notes, 'Faster answers.');
    await waitLog(z, /\[zelvo\] update: downloading 0\.3\.17 \(stable\)\n/);
    const prefs = JSON.parse(readFileSync(join(z.dataDir, 'update.json'), 'utf8'));
    assert.ok(prefs.lastCheck >= before && prefs.lastCheck <= Date.now() / 1000 + 1);

    // The same version again: nothing downloaded twice.
    const again = await check(ui);
    assert.deepEqual(again.statuses, ['checking', null]);
    assert.equal(again.event.ready, '0.3.17');
    assert.equal(u.requests.filter((r) => r === path).length, 1);
    assert.equal(z.stderr().match(/update: downloading/g).length, 1);

    // During a call it waits; after the call it installs and the process becomes the new version.
    const ext = await connectExt(z);
    ext.send(JSON.stringify({ type: 'status', inCall: true, captions: true, ts: Date.now() }));
    await ui.next((e) => e.type === 'meet' && e.inCall);
    ui.send({ type: 'install-update' });
    assert.deepEqual(await ui.next((e) => e.type === 'error'), { type: 'error', message: 'Zelvo will update after your call.' });
    ext.send(JSON.stringify({ type: 'status', inCall: false, captions: true, ts: Date.now() }));
    await ui.next((e) => e.type === 'meet' && !e.inCall);
    ui.send({ type: 'install-update' });
    const result = await waitExit(z);
    assert.deepEqual(result, { code: 0, signal: null });
    assert.equal(readFileSync(app.marker, 'utf8'), `${z.proc.pid} 0.3.17\n`);
    await waitLog(z, /\[zelvo\] update: installing 0\.3\.17\n/);
    assert.doesNotMatch(z.stderr(), /on quit/);
    // It said it started, then quit: proven, it trades places with the installed bundle.
    await z.waitForLog('[zelvo] update: 0.3.17 has proven itself and is installed\n', 20000);
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
    assert.equal(readFileSync(app.exe, 'utf8'), NEW_EXE.text);
    assert.equal(readFileSync(join(app.bundle, 'share/notes.txt'), 'utf8'), 'new');
    assert.doesNotMatch(z.stderr(), /did not start/);
  } finally {
    await z.stop();
    app.remove();
    await u.close();
  }
});

test('a waiting update is staged on quit without a restart and installed by the next start; outside a bundle it is skipped', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const started = [];
  try {
    const pkg = u.makePackage({ [EXE]: NEW_EXE });
    offerSigned(u, 'stable', pkg);
    const { z, ui } = await start(u, { binary: app.exe, marker: app.marker, keepFiles: true });
    started.push(z);
    assert.deepEqual((await check(ui)).statuses, ['checking', 'downloading', null]);
    assert.deepEqual(await z.stop(), { code: 0, signal: null });
    await waitLog(z, /\[zelvo\] update: installing 0\.3\.17 on quit\n/);
    assert.notEqual(readFileSync(app.exe, 'utf8'), NEW_EXE.text, 'only staged on quit');
    assert.equal(existsSync(app.marker), false, 'no restart after a quit');
    // The next start runs it first, watched; it says it started and quits: proven.
    const next = await startZelvo({ binary: app.exe, port: 0, waitForUrl: false, dataDir: z.dataDir, home: z.home,
      env: { ...u.env, ZELVO_UPDATE: undefined, ZELVO_TEST_RESTARTED: app.marker, ZELVO_TEST_UPDATE_WATCH_MS: '5000' } });
    started.push(next);
    await next.waitForLog('[zelvo] update: 0.3.17 has proven itself and is installed\n', 30000);
    assert.equal(readFileSync(app.exe, 'utf8'), NEW_EXE.text);
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);

    // The build folder's copy lies in no *.app folder: it is never replaced.
    const plain = await start(u);
    started.push(plain.z);
    assert.deepEqual((await check(plain.ui)).statuses, ['checking', 'downloading', null]);
    await plain.z.stop();
    await waitLog(plain.z, /\[zelvo\] update: can't replace the app without a password, not installing on quit\n/);
    assert.doesNotMatch(plain.z.stderr(), /update: installing/);
  } finally {
    for (const z of started) await z.stop();
    app.remove();
    await u.close();
  }
});

test('the running version is the latest; the beta channel is checked when switched on and dropped when off', async () => {
  const u = await startUpdateServer();
  // A download held back by the test below must not count as a stall on a loaded machine.
  const { z, ui } = await start(u, { env: { ZELVO_TEST_UPDATE_STALL_SECONDS: '60' } });
  try {
    u.offer('stable', { version: '0.3.16', url: `${u.base}/never`, signature: 'unused' });
    const latest = await check(ui);
    assert.deepEqual(latest.statuses, ['checking', 'latest']);
    assert.equal(latest.event.ready, null);
    assert.equal(u.requests.includes('/never'), false);

    const pkg = u.makePackage({ [EXE]: NEW_EXE });
    offerSigned(u, 'beta', pkg, { version: '0.4.0-beta.1' });
    // Release notes absent from the manifest: the empty text.
    const beta = await check(ui, { type: 'set-beta', on: true });
    assert.deepEqual(beta.statuses, ['checking', 'downloading', null]);
    assert.equal(beta.event.beta, true);
    assert.equal(beta.event.ready, '0.4.0-beta.1');
    assert.equal(beta.event.notes, '');
    await waitLog(z, /update: beta on\n[^]*update: downloading 0\.4\.0-beta\.1 \(beta\)/);

    ui.send({ type: 'set-beta', on: true });  // unchanged: nothing happens
    ui.send({ type: 'set-beta', on: false });
    const off = await ui.next((e) => e.type === 'update');
    assert.deepEqual(off, { type: 'update', enabled: true, beta: false, ready: null, notes: null, status: null, updated: null });
    await waitLog(z, /update: beta off/);
    assert.equal(z.stderr().match(/update: beta/g).length, 2);
    assert.equal(JSON.parse(readFileSync(join(z.dataDir, 'update.json'), 'utf8')).beta, false);
    ui.send({ type: 'install-update' });  // nothing waits any more: no event at all
    ui.send({ type: 'check-update' });
    assert.equal((await ui.next((e) => e.type === 'update')).status, 'checking');
    assert.equal((await ui.next((e) => e.type === 'update')).status, 'latest');

    // Switched back to stable while the beta package downloads: the package is dropped.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    u.route('/slow', async (req, res) => { await held; res.writeHead(200); res.end(pkg); });
    u.offer('beta', { version: '0.4.0-beta.2', url: `${u.base}/slow`, signature: u.sign(pkg, { version: '0.4.0-beta.2' }) });
    ui.send({ type: 'set-beta', on: true });
    await ui.next((e) => e.type === 'update' && e.status === 'downloading', 20000);
    await waitUntil(() => u.requests.includes('/slow'), 10000, 'the package request');
    ui.events.splice(0);  // what came before the download
    ui.send({ type: 'set-beta', on: false });
    assert.equal((await ui.next((e) => e.type === 'update')).beta, false);
    const checkedBefore = JSON.parse(readFileSync(join(z.dataDir, 'update.json'), 'utf8')).lastCheck;
    release();
    const dropped = await ui.next((e) => e.type === 'update', 20000);
    assert.deepEqual(dropped, { type: 'update', enabled: true, beta: false, ready: null, notes: null, status: null, updated: null });
    await waitUntil(() => JSON.parse(readFileSync(join(z.dataDir, 'update.json'), 'utf8')).lastCheck >= checkedBefore, 15000, 'lastCheck');
  } finally {
    await z.stop();
    await u.close();
  }
});

test('hostile packages and servers are refused with nothing installed and the bundle unchanged', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const original = readFileSync(app.exe);
  // Accepts connections and never says a word, not even the TLS handshake.
  const silent = createServer(() => {});
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  silent.unref();  // as the update server: a set-up step that throws fails the test at once
  const silentUrl = `https://127.0.0.1:${silent.address().port}/p.tar.gz`;
  const other = makeKeyPair(u.dir, 'other');
  const { z, ui } = await start(u, { binary: app.exe, marker: app.marker });
  try {
    const good = u.makePackage({ [EXE]: NEW_EXE });
    const signature = u.sign(good, { version: '0.3.17' });
    const editedComment = signature.replace(/version:0\.3\.17/, 'version:0.3.17 ');
    const hold = [];
    u.route('/hang', (req, res) => { hold.push(res); });
    u.route('/endless', (req, res) => {
      res.writeHead(200);
      const chunk = Buffer.alloc(64 * 1024, 7);
      const pump = () => { while (res.write(chunk)); };
      res.on('drain', pump);
      pump();
    });
    u.route('/oversized', (req, res) => { res.writeHead(200, { 'Content-Length': String(64 << 20) }); res.write('x'); hold.push(res); });
    u.route('/to-http', (req, res) => { res.writeHead(302, { Location: `http://127.0.0.1:${silent.address().port}/p` }); res.end(); });
    u.bytes('/good', good);
    const tampered = Buffer.from(good);
    tampered[tampered.length - 30] ^= 1;
    u.bytes('/tampered', tampered);
    u.route('/missing', (req, res) => { res.writeHead(500); res.end(); });

    const network = [
      ['tampered package', '/tampered', signature, /signature does not match/],
      ['signed with another key', '/good', u.sign(good, { version: '0.3.17', keyName: other.name }), /signed with another key/],
      ['edited trusted comment', '/good', editedComment, /trusted comment does not match/],
      ['trusted comment names another version', '/good', u.sign(good, { version: '0.3.18' }), /not for zelvo 0\.3\.17/],
      ['trusted comment names another platform', '/good', u.sign(good, { version: '0.3.17', platform: 'plan9-mips' }), /not for zelvo/],
      ['trusted comment names another product', '/good', u.sign(good, { version: '0.3.17', product: 'other' }), /not for zelvo/],
      ['garbage signature', '/good', 'garbage', /signature is malformed/],
      ['http address', `http://127.0.0.1:${silent.address().port}/p`, signature, /is not an https address/],
      ['redirect from https to http', '/to-http', signature, /to-http: Protocol "http" not supported/],
      ['server that never answers a request', '/hang', signature, /hang: Operation too slow/],
      ['server that never completes the handshake', silentUrl, signature, /timeout/i],
      ['endless package', '/endless', signature, /endless is larger than 4194304 bytes/],
      ['oversized package', '/oversized', signature, /oversized is larger than/],
      ['status 500', '/missing', signature, /answered with status 500/],
    ];
    for (const [what, url, sig] of network) {
      u.offer('stable', { version: '0.3.17', url: url.startsWith('/') ? `${u.base}${url}` : url, signature: sig });
      const started = Date.now();
      const { statuses, event } = await check(ui);
      assert.deepEqual(statuses, ['checking', 'downloading', 'failed'], what);
      assert.equal(event.ready, null, what);
      assert.ok(Date.now() - started < 15000, `${what}: within the limits`);
    }
    await waitUntil(() => z.stderr().match(/update check failed: /g)?.length === network.length, 10000, 'one log line per failure');
    const reasons = z.stderr().match(/update check failed: .*/g);
    network.forEach(([what, , , reason], i) => assert.match(reasons[i], reason, what));
    assert.equal(JSON.parse(readFileSync(join(z.dataDir, 'update.json'), 'utf8')).lastCheck, NOT_DUE.lastCheck);

    // Signed, so they are kept; installing refuses them before the bundle is touched.
    const archives = [
      ['an entry with ".."', u.makePackage({ [EXE]: NEW_EXE, 'up/x': { text: 'x' } }, ['--transform', 's,^up,..,'])],
      ['an absolute path', u.makePackage({ [EXE]: NEW_EXE, 'abs/x': { text: 'x' } }, ['-P', '--transform', 's,^abs,/tmp/zelvo-escape,'])],
      ['a link out of the bundle', u.makePackage({ [EXE]: NEW_EXE, 'lib/out': { link: '../../..' } })],
    ];
    for (const [what, pkg] of archives) {
      offerSigned(u, 'stable', pkg);
      assert.equal((await check(ui)).event.ready, '0.3.17', what);
      ui.send({ type: 'install-update' });
      assert.equal((await ui.next((e) => e.type === 'update')).status, 'installing', what);
      assert.deepEqual(await ui.next((e) => e.type === 'update'), { type: 'update', enabled: true, beta: false, ready: null, notes: null, status: null, updated: null }, what);
      const error = await ui.next((e) => e.type === 'error');
      assert.match(error.message, /^Zelvo couldn't update: the package holds /, what);
    }
    for (const res of hold) res.destroy();
    assert.equal(z.proc.exitCode, null, 'still running');
    assertSameBytes(app.exe, original);
    assert.deepEqual(readdirSync(join(app.root, 'Apps')), ['Zelvo.app']);
    assert.equal(existsSync('/tmp/zelvo-escape'), false);
    assert.equal(existsSync(join(app.root, 'x')), false);
  } finally {
    await z.stop();
    silent.close();
    app.remove();
    await u.close();
  }
});

test('without a server or with a malformed key a check fails at once and fetches nothing', async () => {
  const u = await startUpdateServer();
  try {
    for (const [env, message] of [
      [{ ZELVO_TEST_UPDATE_URL: '' }, 'no update server is configured'],
      [{ ZELVO_TEST_UPDATE_KEY: 'bm90IGEga2V5' }, 'the update key is malformed: not a minisign public-key file'],
      [{ ZELVO_TEST_UPDATE_URL: `http://127.0.0.1:1/updates` }, 'http://127.0.0.1:1/updates/stable.json is not an https address'],
    ]) {
      const { z, ui } = await start(u, { env });
      try {
        assert.deepEqual((await check(ui)).statuses, ['checking', 'failed']);
        await waitLog(z, new RegExp(`\\[zelvo\\] update check failed: ${message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\n`));
      } finally {
        await z.stop();
      }
    }
    assert.deepEqual(u.requests, []);
  } finally {
    await u.close();
  }
});

test('with ZELVO_UPDATE=off nothing is checked or written and the page sees updates off', async () => {
  const u = await startUpdateServer();
  const prefs = { beta: false, lastCheck: null, lastVersion: '0.3.15' };
  const { z, ui } = await start(u, { env: { ZELVO_UPDATE: 'off', ZELVO_UPDATE_NOW: '1' }, prefs });
  try {
    ui.send({ type: 'check-update' });
    const e = await ui.next((x) => x.type === 'update');
    assert.deepEqual(e, { type: 'update', enabled: false, beta: false, ready: null, notes: null, status: null, updated: null });
    ui.send({ type: 'set-beta', on: true });
    assert.equal((await ui.next((x) => x.type === 'update')).beta, true);
    await waitLog(z, /update: beta on/);
    assert.deepEqual(u.requests, []);
    // Only the beta switch was saved; the version bookkeeping was not done.
    assert.deepEqual(JSON.parse(readFileSync(join(z.dataDir, 'update.json'), 'utf8')), { ...prefs, beta: true });
  } finally {
    await z.stop();
    await u.close();
  }
});

test('the update loop checks at start when no check was made yet, or when ZELVO_UPDATE_NOW=1', async () => {
  const u = await startUpdateServer();
  u.offer('stable', { version: '0.3.16', url: `${u.base}/never`, signature: 'unused' });
  try {
    for (const [prefs, env] of [[{ beta: false, lastCheck: null, lastVersion: '0.3.16' }, {}], [NOT_DUE, { ZELVO_UPDATE_NOW: '1' }]]) {
      const { z, ui } = await start(u, { prefs, env });
      try {
        const checkedAt = () => JSON.parse(readFileSync(join(z.dataDir, 'update.json'), 'utf8')).lastCheck;
        await waitUntil(() => checkedAt() !== prefs.lastCheck, 20000, 'a check recorded in update.json');
        assert.ok(checkedAt() <= Date.now() / 1000 + 1);
        assert.equal(ui.events.some((e) => e.type === 'update' && e.status === 'failed'), false);
      } finally {
        await z.stop();
      }
    }
    assert.deepEqual(u.requests, ['/updates/stable.json', '/updates/stable.json']);
  } finally {
    await u.close();
  }
});

test('a new version that does not start is not installed: the old one stays and runs, and the page is told why', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const original = readFileSync(app.exe);
  const { z, ui } = await start(u, { binary: app.exe, marker: app.marker });
  try {
    const cases = [
      ['not a program', { text: '\x7fELF and nothing more', mode: 0o755 }, /does not start: Exec format error$/],
      ['a missing interpreter', { text: '#!/nonexistent\necho 0.3.17\n', mode: 0o755 }, /does not start: No such file or directory$/],
      ['a program that exits 1', { text: '#!/bin/sh\nexit 1\n', mode: 0o755 }, /does not start: it exited with code 1$/],
    ];
    for (const [what, exe, reason] of cases) {
      offerSigned(u, 'stable', u.makePackage({ [EXE]: exe }));
      assert.equal((await check(ui)).event.ready, '0.3.17', what);
      ui.send({ type: 'install-update' });
      assert.equal((await ui.next((e) => e.type === 'update')).ready, null, what);
      const error = await ui.next((e) => e.type === 'error');
      assert.match(error.message, /^Zelvo couldn't update: the new version does not start: /, what);
      assert.match(error.message, reason, what);
      assertSameBytes(app.exe, original, what);
      assert.deepEqual(readdirSync(join(app.root, 'Apps')), ['Zelvo.app'], what);
    }
    // Still the old process, still serving.
    assert.equal(z.proc.exitCode, null);
    assert.equal(existsSync(app.marker), false);
    assert.deepEqual((await check(ui)).statuses, ['checking', 'downloading', null]);
  } finally {
    await z.stop();
    app.remove();
    await u.close();
  }
});

// The socket inodes a process holds, and its descriptors without close-on-exec.
function sockets(pid, skip) {
  const found = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    if (skip.includes(Number(fd))) continue;
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (target.startsWith('socket:')) found.add(target);
    } catch { /* closed meanwhile */ }
  }
  return found;
}
function inheritable(pid, skip = []) {
  const open = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    if (skip.includes(Number(fd))) continue;
    try {
      const flags = parseInt(/^flags:\s*([0-7]+)/m.exec(readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8'))[1], 8);
      if (!(flags & 0o2000000)) open.push(`${fd} -> ${readlinkSync(`/proc/${pid}/fd/${fd}`)}`);
    } catch { /* closed meanwhile */ }
  }
  return open;
}

test('a restart through an update leaves none of the old process\'s sockets open; the extension reconnects to the new one',
  { skip: process.platform !== 'linux' && 'reads /proc' }, async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const urlFile = join(app.root, 'new-url');
  const port = await freePort();
  // The new version: answers its version, then runs zelvo-headless, which hands its address to a file.
  const wrapper = { mode: 0o755, text: `#!/bin/sh\n[ "$1" = --version ] && { echo 0.3.17; exit 0; }\n`
    + `unset ZELVO_PUBLISH_FD\nexec '${HEADLESS}' 3>>'${urlFile}'\n` };
  const { z, ui } = await start(u, { binary: app.exe, env: { ZELVO_PORT: String(port) } });
  let ext;
  try {
    offerSigned(u, 'stable', u.makePackage({ [EXE]: wrapper }));
    assert.equal((await check(ui)).event.ready, '0.3.17');
    ext = await connectExt(z);
    ext.send(JSON.stringify({ type: 'status', inCall: false, captions: false, ts: Date.now() }));
    await ui.next((e) => e.type === 'ext' && e.connected);
    // Every descriptor the application opened is close-on-exec. Inherited: 0-4 from the test,
    // and whatever this test process got from its own parent without the flag.
    const inherited = [0, 1, 2, 3, 4, ...inheritable(process.pid).map((line) => Number(line.split(' ')[0]))];
    assert.deepEqual(inheritable(z.proc.pid, inherited), []);
    const before = sockets(z.proc.pid, inherited);
    assert.ok(before.size >= 3, `the listener, /ui and /ext at least: ${[...before]}`);

    const extClosed = new Promise((resolve) => ext.once('close', resolve));
    ui.send({ type: 'install-update' });
    await waitUntil(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').includes('\n'), 60000, 'the new process\'s address');
    await Promise.race([extClosed, new Promise((_, r) => setTimeout(() => r(new Error('the old /ext socket stayed open')), 20000))]);
    assert.equal(z.proc.exitCode, null, 'the same process, now the new version');
    const after = sockets(z.proc.pid, []);
    assert.deepEqual([...after].filter((s) => before.has(s)), [], 'sockets of the old process');
    // Set up and listening, the new version told the watcher, which removes the previous one.
    await waitUntil(() => readdirSync(app.apps).length === 1, 20000, 'the previous version removed');
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
    assert.equal(readFileSync(app.exe, 'utf8'), wrapper.text);

    const url = new URL(readFileSync(urlFile, 'utf8').trim());
    const fresh = { port, token: url.searchParams.get('t') };
    assert.notEqual(fresh.token, z.token);
    const ui2 = await connectUi(fresh);
    ext = await connectExt(fresh);
    ext.send(JSON.stringify({ type: 'status', inCall: true, captions: true, ts: Date.now() }));
    assert.equal((await ui2.next((e) => e.type === 'meet' && e.inCall, 20000)).inCall, true);
    ui2.close();
  } finally {
    ext?.close();
    await z.stop();
    app.remove();
    await u.close();
  }
});

test('a manifest that trickles fails within the manifest\'s own limit, and the check asked for meanwhile runs', async (t) => {
  const u = await startUpdateServer();
  const { z, ui } = await start(u, { env: { ZELVO_TEST_UPDATE_MANIFEST_SECONDS: '3' } });
  const trickles = [];
  try {
    // 2.5 bytes a second: never slow enough for the stall limit (1 byte a second over 2 s).
    u.route('/updates/stable.json', (req, res) => {
      res.writeHead(200);
      const timer = setInterval(() => res.write('{'), 400);
      trickles.push(timer);
      res.on('close', () => clearInterval(timer));
      u.offer('stable', { version: '0.3.16', url: `${u.base}/never`, signature: 'unused' });
    });
    const started = Date.now();
    ui.send({ type: 'check-update' });
    await waitUntil(() => u.requests.length === 1, 20000, 'the manifest request');
    ui.send({ type: 'check-update' });
    const statuses = [];
    while (statuses.length < 4) statuses.push((await ui.next((e) => e.type === 'update', 60000)).status);
    assert.deepEqual(statuses, ['checking', 'failed', 'checking', 'latest']);
    await waitLog(z, /\[zelvo\] update check failed: can't fetch https:\/\/127\.0\.0\.1:\d+\/updates\/stable\.json: Operation timed out after \d+ milliseconds/);
    t.diagnostic(`both checks done ${Date.now() - started} ms after the first was asked for (manifest limit 3 s)`);
    assert.ok(Date.now() - started < 60000, 'far within the package\'s 30 minutes');
    assert.deepEqual(u.requests, ['/updates/stable.json', '/updates/stable.json']);
  } finally {
    for (const t of trickles) clearInterval(t);
    await z.stop();
    await u.close();
  }
});

test('checks asked for while one runs or waits are merged into it', async (t) => {
  const u = await startUpdateServer();
  // The held manifest must not count as a stall while the burst is handled on a loaded machine.
  const { z, ui } = await start(u, { env: { ZELVO_TEST_UPDATE_STALL_SECONDS: '120' } });
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const manifest = JSON.stringify({ version: '0.3.16', platforms: { [PLATFORM]: { url: `${u.base}/never`, signature: 'unused' } } });
  for (const channel of ['stable', 'beta']) {
    u.route(`/updates/${channel}.json`, async (req, res) => { await held; res.writeHead(200); res.end(manifest); });
  }
  try {
    for (let i = 0; i < 2000; i++) ui.send({ type: 'check-update' });
    for (let i = 0; i < 1000; i++) ui.send({ type: 'set-beta', on: i % 2 === 0 });
    // Commands run in order: once the last switch is logged, every command has been handled.
    await waitUntil(() => z.stderr().match(/update: beta (on|off)\n/g)?.length === 1000, 60000, '1000 switches');
    release();
    const latest = () => ui.events.filter((e) => e.type === 'update' && e.status === 'latest').length;
    await waitUntil(() => latest() >= 1, 30000, 'a check done');
    // Passing needs no wait; checks that piled up would show within it.
    await new Promise((resolve) => setTimeout(resolve, 2000));
    t.diagnostic(`${u.requests.length} manifest requests for 2000 "check-update" and 1000 "set-beta"`);
    // The one that ran when the burst began, and at most one that waited behind it.
    assert.ok(u.requests.length >= 1 && u.requests.length <= 2, `${u.requests.length} requests`);
    await waitUntil(() => latest() === u.requests.length, 30000, 'each check ended');
    assert.doesNotMatch(z.stderr(), /update check failed/);
  } finally {
    release();
    await z.stop();
    await u.close();
  }
});

test('update.json holds what each "update" event says by the time it goes out, however slow the write', async () => {
  const u = await startUpdateServer();
  // Each sync of update.json's temporary file takes this long: an event sent before its write
  // ends would find the file as it was.
  const { z, ui } = await start(u, { env: slowSyncEnv('update.json', 500) });
  const onDisk = () => JSON.parse(readFileSync(join(z.dataDir, 'update.json'), 'utf8'));
  try {
    u.offer('beta', { version: '0.3.16', url: `${u.base}/never`, signature: 'unused' });
    const before = Math.floor(Date.now() / 1000);
    ui.send({ type: 'set-beta', on: true });
    await ui.next((e) => e.type === 'update' && e.beta);
    assert.equal(onDisk().beta, true);
    // The switch starts a check; the status that ends it follows the record of the check.
    const checked = await ui.next((e) => e.type === 'update' && e.status !== 'checking', 20000);
    assert.equal(checked.status, 'latest');
    const { lastCheck } = onDisk();
    assert.ok(lastCheck >= before && lastCheck <= Date.now() / 1000 + 1, `lastCheck ${lastCheck}`);
    ui.send({ type: 'set-beta', on: false });
    await ui.next((e) => e.type === 'update' && !e.beta);
    assert.deepEqual(onDisk(), { beta: false, lastCheck, lastVersion: '0.3.16' });
    assert.doesNotMatch(z.stderr(), /can't save/);
  } finally {
    await z.stop();
    await u.close();
  }
});
