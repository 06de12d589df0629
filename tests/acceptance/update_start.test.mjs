// After an installation: a new version that never starts properly gives way to the previous
// one; while an installation runs, checks wait; a bundle that can't be written is not touched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import { HEADLESS, connectUi, freePort, startZelvo } from '../lib/zelvo.mjs';
import { waitUntil } from '../lib/standin.mjs';
import {
  EXE, NEW_EXE, NOT_DUE, assertSameBytes, checkOnce, installBundle, offerSigned, startUpdateServer, startWithUpdates,
} from '../lib/updates.mjs';

const isRoot = process.getuid?.() === 0;

// A version that answers "--version" as asked, then does `then` when it starts for real.
const badVersion = (then) => ({ mode: 0o755, text: `#!/bin/sh\n[ "$1" = --version ] && { echo 0.3.17; exit 0; }\n${then}\n` });

// The processes whose executable is `exe`, or (with a folder ending in "/") lies under it.
function running(exe) {
  const found = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const at = readlinkSync(`/proc/${pid}/exe`);
      if (exe.endsWith('/') ? at.startsWith(exe) : at === exe) found.push(Number(pid));
    } catch { /* gone or not ours */ }
  }
  return found;
}

// Every copy that ran from the test's bundle (the watcher and what it started are no child of
// the test) ends with the test.
async function endBundleProcesses(app) {
  for (const pid of running(`${app.root}/`)) try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ }
  await waitUntil(() => running(`${app.root}/`).length === 0, 20000, 'every copy from the bundle ended');
}

// The watcher of the restart, once it runs.
function watchers(app) {
  return running(`${app.root}/`).filter((pid) => {
    try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[1] === '--watch-start'; } catch { return false; }
  });
}

function httpStatus(port) {
  return new Promise((resolve) => {
    const req = request({ host: '127.0.0.1', port, path: '/', timeout: 5000 }, (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', () => resolve(null));
    req.on('timeout', () => req.destroy());
    req.end();
  });
}

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

// The application started from the bundle; it hands its address through its standard output,
// which is the one descriptor a process started again after a failed update also has.
// `watchMs` is the new version's time to start after an update's restart.
async function startFromBundle(u, app, port, { watchMs, env = {}, prefs = NOT_DUE, ...options } = {}) {
  const z = await startZelvo({ binary: app.exe, port, waitForUrl: false, ...options,
    dataFiles: prefs ? { 'update.json': JSON.stringify(prefs, null, 2) + '\n' } : {},
    env: { ...u.env, ZELVO_UPDATE: undefined, ZELVO_URL_FD: '1', ZELVO_PUBLISH_FD: undefined, ZELVO_TEST_RESTARTED: app.marker,
      ZELVO_TEST_UPDATE_WATCH_MS: watchMs === undefined ? undefined : String(watchMs), ...env } });
  const line = await new Promise((resolve, reject) => {
    let text = '';
    z.proc.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.slice(0, text.indexOf('\n')));
    });
    z.exited.then(() => reject(new Error(`ended before it handed its address:\n${z.stderr()}`)));
  });
  z.token = new URL(line).searchParams.get('t');
  const ui = await connectUi(z);
  await ui.next((e) => e.type === 'update');
  return { z, ui };
}

// Offers `exe` as 0.3.17 and installs it from the page; resolves once the installation has begun.
async function installOffered(u, ui, exe) {
  offerSigned(u, 'stable', u.makePackage({ [EXE]: exe }));
  assert.equal((await checkOnce(ui)).event.ready, '0.3.17');
  ui.send({ type: 'install-update' });
}

// The new version's time to start, shortened from a minute: what is measured is the watch, not its length.
const WATCH_MS = 5000;

const badReleases = [
  ['exits 1', 'exit 1', /it ended before it served its page/],
  ['dies of SIGSEGV', 'kill -SEGV $$', /it ended before it served its page/],
  ['hangs at start', 'exec sleep 600', /it had not served its page after 5 seconds/],
];
for (const [what, then, reason] of badReleases) {
  test(`a signed version that answers its version and then ${what} is not installed: the installed one runs on`, async () => {
    const u = await startUpdateServer();
    const app = installBundle();
    const original = readFileSync(app.exe);
    const port = await freePort();
    const { z, ui } = await startFromBundle(u, app, port, { watchMs: WATCH_MS });
    try {
      const began = Date.now();
      await installOffered(u, ui, badVersion(then));
      await z.waitForLog(/\[zelvo\] update: 0\.3\.17 did not start: .*; 0\.3\.16 runs on\n/, WATCH_MS + 40000);
      const line = /update: 0\.3\.17 did not start: (.*); 0\.3\.16 runs on/.exec(z.stderr())[1];
      assert.match(line, reason);
      // The installed version, never touched, runs again, serving on its port.
      const back = await waitUntil(() => { const p = running(app.exe); return p.length ? p : null; }, 20000, 'the previous version running');
      await waitUntil(async () => (await httpStatus(port)) !== null, 20000, 'the previous version serving');
      const seconds = (Date.now() - began) / 1000;
      console.log(`# ${what}: back to the installed version ${seconds.toFixed(1)} s after install-update`);
      assert.notEqual(back[0], z.proc.pid);
      assertSameBytes(app.exe, original);
      assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
      const prefs = readJson(join(z.dataDir, 'update.json'));
      assert.equal(prefs.lastVersion, '0.3.16');
      assert.equal(prefs.failedUpdate.version, '0.3.17');
      assert.equal(prefs.failedUpdate.reason, line);
      assert.ok(Math.abs(prefs.failedUpdate.at - Date.now() / 1000) < 120);
      assert.equal(existsSync(join(z.dataDir, 'update-pending.json')), false, 'the watch is done');
      await waitUntil(() => (z.stderr().match(/\[zelvo\] UI: http:\/\/127\.0\.0\.1:\d+\//g) ?? []).length === 2, 20000,
        'the previous version\'s start in the log');
    } finally {
      await endBundleProcesses(app);
      await z.stop();
      app.remove();
      await u.close();
    }
  });
}

test('a watcher killed in its window: the next start drops the staged version and runs on', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const original = readFileSync(app.exe);
  const port = await freePort();
  // Hangs at its first start; started again, it runs the application's own code from the
  // bundle, as any build of a new version would.
  const hangsOnce = { mode: 0o755, text: '#!/bin/sh\n[ "$1" = --version ] && { echo 0.3.17; exit 0; }\n'
    + '[ -n "$ZELVO_TEST_CORE" ] || exec sleep 600\ncp "$ZELVO_TEST_CORE" "${0%/*}/core" && exec "${0%/*}/core"\n' };
  // Long enough for the test to find the watcher on a busy machine before the watch ends.
  const first = await startFromBundle(u, app, port, { watchMs: 3 * WATCH_MS, keepFiles: true });
  let next;
  try {
    await installOffered(u, first.ui, hangsOnce);
    await first.z.waitForLog(/update: watching the first start of 0\.3\.17 \(pid \d+\) for \d+ ms, as process \d+\n/, 30000);
    const watcher = Number(/watching the first start of 0\.3\.17 .*, as process (\d+)\n/.exec(first.z.stderr())[1]);
    process.kill(watcher, 'SIGKILL');
    // And the process that started it, should it still be there.
    await waitUntil(() => {
      const found = watchers(app);
      for (const pid of found) try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ }
      return found.length === 0;
    }, 20000, 'no watcher left');
    const pending = readJson(join(first.z.dataDir, 'update-pending.json'));
    assert.equal(pending.version, '0.3.17');
    await first.z.stop();  // the hung new version: the user gave up on it
    assertSameBytes(app.exe, original, 'the installed version never left its place');

    next = await startFromBundle(u, app, port, { prefs: null, dataDir: first.z.dataDir, home: first.z.home,
      env: { ZELVO_TEST_CORE: HEADLESS } });
    await next.z.waitForLog(/\[zelvo\] update: 0\.3\.17 did not start: its watch ended before it had proven itself; 0\.3\.16 runs on\n/);
    assert.notEqual(await httpStatus(port), null, 'the previous version serves');
    assertSameBytes(app.exe, original);
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
    const prefs = readJson(join(first.z.dataDir, 'update.json'));
    assert.equal(prefs.failedUpdate.version, '0.3.17');
    assert.equal(prefs.lastVersion, '0.3.16');
    assert.equal(existsSync(join(first.z.dataDir, 'update-pending.json')), false);
  } finally {
    await endBundleProcesses(app);
    await first.z.stop();
    if (next) await next.z.stop();
    app.remove();
    await u.close();
  }
});

test('a release that serves its page but never says it started keeps running, and is installed at the end of its watch', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const port = await freePort();
  // As a release built before the start was confirmed would: it serves, says nothing and
  // touches no file of the update.
  const serves = { mode: 0o755, text: '#!/bin/sh\n[ "$1" = --version ] && { echo 0.3.17; exit 0; }\n'
    + `exec ${process.execPath} -e 'require("http").createServer((q, s) => s.end("ok")).listen(Number(process.env.ZELVO_PORT), "127.0.0.1")'\n` };
  // Room for node to start on a busy machine: the watch must see it serve.
  const watchMs = 2 * WATCH_MS;
  const { z, ui } = await startFromBundle(u, app, port, { watchMs });
  try {
    await installOffered(u, ui, serves);
    const restarted = Date.now();
    await z.waitForLog('[zelvo] update: 0.3.17 has proven itself and is installed\n', watchMs + 30000);
    await waitUntil(() => readdirSync(app.apps).length === 1, 20000, 'the old copy removed');
    assert.equal(readFileSync(app.exe, 'utf8'), serves.text);
    // Well past the watch (scaled down from a minute, as is the wait), it still serves.
    await new Promise((r) => setTimeout(r, Math.max(0, restarted + 1.5 * watchMs - Date.now())));
    assert.equal(await httpStatus(port), 200);
    assert.equal(z.proc.exitCode, null, 'the same process, never killed');
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
    assert.equal(readJson(join(z.dataDir, 'update.json')).failedUpdate, undefined);
    assert.equal(existsSync(join(z.dataDir, 'update-pending.json')), false);
  } finally {
    await endBundleProcesses(app);
    await z.stop();
    app.remove();
    await u.close();
  }
});

test('a version that did not start is named to the page, not offered again at once and not hidden as "latest"; another version is', async () => {
  const u = await startUpdateServer();
  const failedUpdate = { version: '0.3.17', reason: 'it ended before it had started', at: Math.floor(Date.now() / 1000) };
  const { z, ui } = await startWithUpdates(u, { prefs: { ...NOT_DUE, failedUpdate } });
  try {
    const page = await z.connectUi();
    const named = { version: '0.3.17', reason: 'it ended before it had started', restored: true };
    try {
      assert.deepEqual((await page.next((e) => e.type === 'update')).failed, named);
    } finally {
      page.close();
    }
    const pkg = u.makePackage({ [EXE]: NEW_EXE });
    const path = offerSigned(u, 'stable', pkg);
    const held = await checkOnce(ui);
    assert.deepEqual(held.statuses, ['checking', null]);
    assert.deepEqual(held.event.failed, named);
    assert.equal(u.requests.includes(path), false);
    await z.waitForLog('[zelvo] update: not offering 0.3.17 again yet: it did not start (it ended before it had started)\n');
    offerSigned(u, 'stable', pkg, { version: '0.3.18' });
    assert.equal((await checkOnce(ui)).event.ready, '0.3.18');
  } finally {
    await z.stop();
    await u.close();
  }
});

test('while an installation runs the status says so, and a check asked for meanwhile waits', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  // Slow to answer its version, so the installation is still running when the check is asked.
  const slow = { mode: 0o755, text: NEW_EXE.text.replace('{ echo 0.3.17;', '{ sleep 3; echo 0.3.17;') };
  const { z, ui } = await startWithUpdates(u, { binary: app.exe, marker: app.marker });
  try {
    offerSigned(u, 'stable', u.makePackage({ [EXE]: slow }));
    assert.equal((await checkOnce(ui)).event.ready, '0.3.17');
    const manifests = () => u.requests.filter((r) => r === '/updates/stable.json').length;
    const before = manifests();
    ui.send({ type: 'install-update' });
    const installing = await ui.next((e) => e.type === 'update' && e.status === 'installing');
    assert.equal(installing.ready, null);
    // Every "update" event until the restart ends the page's connection.
    const statuses = [];
    (async () => { for (;;) statuses.push((await ui.next((e) => e.type === 'update', 60000)).status); })().catch(() => {});
    ui.send({ type: 'check-update' });
    ui.send({ type: 'install-update' });
    assert.deepEqual(await Promise.race([z.exited, new Promise((_, r) => setTimeout(() => r(new Error('no restart')), 60000))]),
      { code: 0, signal: null });
    assert.equal(statuses.includes('checking'), false, `statuses: ${statuses}`);
    assert.equal(manifests(), before, 'no manifest asked for during the installation');
    assert.doesNotMatch(z.stderr(), /an installation is already running/);
    await z.waitForLog('[zelvo] update: 0.3.17 has proven itself and is installed\n', 20000);
    assert.ok(readFileSync(app.exe, 'utf8') === slow.text, `the new version is installed:\n${z.stderr()}`);
  } finally {
    await endBundleProcesses(app);
    await z.stop();
    app.remove();
    await u.close();
  }
});

// The tree's names and contents, to show that nothing changed.
function snapshot(dir) {
  const out = {};
  const walk = (d, rel) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      const st = statSync(p);
      out[join(rel, name)] = st.isDirectory() ? `dir ${st.mode}` : createHash('sha256').update(readFileSync(p)).digest('hex');
      if (st.isDirectory()) walk(p, join(rel, name));
    }
  };
  walk(dir, '');
  return out;
}

// As root no permission bit stops a write, so the folder is made a read-only mount instead.
function makeReadOnly(dir) {
  if (!isRoot) {
    chmodSync(dir, 0o555);
    return () => chmodSync(dir, 0o755);
  }
  execFileSync('mount', ['--bind', dir, dir]);
  execFileSync('mount', ['-o', 'remount,bind,ro', dir]);
  return () => execFileSync('umount', [dir]);
}

test('"install-update" where the folders can\'t be replaced is refused with its reason, the tree unchanged and the offer kept', async () => {
  const u = await startUpdateServer();
  const cases = [
    ['the bundle', (app) => app.bundle, /^Zelvo couldn't update: you can't write the application folder .*\/Apps\/Zelvo\.app: (Read-only file system|Permission denied)$/],
    ['its parent', (app) => app.apps, /^Zelvo couldn't update: you can't write the (application folder .*\/Apps\/Zelvo\.app|folder .*\/Apps that holds the application): (Read-only file system|Permission denied)$/],
    ['a copy outside an application folder', null, /^Zelvo couldn't update: this copy runs from \/.*, which is not inside an installed application folder \(one whose name ends in \.app\): install Zelvo, start the installed copy and update from there$/],
  ];
  for (const [what, folder, reason] of cases) {
    const app = installBundle();
    const { z, ui } = await startWithUpdates(u, { binary: folder ? app.exe : HEADLESS, marker: app.marker });
    let restore = null;
    try {
      offerSigned(u, 'stable', u.makePackage({ [EXE]: NEW_EXE }));
      assert.equal((await checkOnce(ui)).event.ready, '0.3.17', what);
      if (folder) restore = makeReadOnly(folder(app));
      const before = snapshot(app.root);
      ui.send({ type: 'install-update' });
      const error = await ui.next((e) => e.type === 'error');
      assert.match(error.message, reason, what);
      assert.deepEqual(snapshot(app.root), before, what);
      assert.equal(z.proc.exitCode, null, what);
      assert.doesNotMatch(z.stderr(), /update: installing/, what);
      // The offer stays for when the user has made room for it.
      const page = await z.connectUi();
      try {
        assert.equal((await page.next((e) => e.type === 'update')).ready, '0.3.17', what);
      } finally {
        page.close();
      }
    } finally {
      restore?.();
      await endBundleProcesses(app);
      await z.stop();
      app.remove();
    }
  }
  await u.close();
});

test('an installation whose watch of the new version\'s start can\'t be saved puts the previous copy back and keeps running', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const original = readFileSync(app.exe);
  const { z, ui } = await startWithUpdates(u, { binary: app.exe, marker: app.marker });
  try {
    offerSigned(u, 'stable', u.makePackage({ [EXE]: NEW_EXE }));
    assert.equal((await checkOnce(ui)).event.ready, '0.3.17');
    // A folder where the watch goes: its file can't be renamed into place, not even by root.
    const pending = join(z.dataDir, 'update-pending.json');
    mkdirSync(pending);
    // A restart closes this page's socket: said at once, not after the wait for the event.
    const closed = new Promise((resolve) => ui.ws.once('close', () => resolve({ message: 'the page\'s socket closed' })));
    ui.send({ type: 'install-update' });
    const error = await Promise.race([ui.next((e) => e.type === 'error', 30000), closed]);
    assert.match(error.message, /^Zelvo couldn't update: can't keep the watch of the new version's start: can't save .*\/update-pending\.json: Is a directory$/);
    assert.equal(execFileSync(app.exe, ['--version'], { timeout: 10000 }).toString(), '0.3.16\n');
    assertSameBytes(app.exe, original, 'the old executable, byte for byte');
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app'], 'no previous copy left beside the bundle');
    assert.deepEqual(readdirSync(z.dataDir).filter((f) => f.startsWith('update-pending.json')), ['update-pending.json'], 'no half-written watch');
    // Never restarted: the new version would have left its mark.
    assert.equal(existsSync(app.marker), false);
    assert.equal(z.proc.exitCode, null);
    assert.notEqual(await httpStatus(z.port), null);
    // The installation took the download: a check fetches it again.
    assert.deepEqual((await checkOnce(ui)).statuses, ['checking', 'downloading', null]);
    assert.doesNotMatch(z.stderr(), /watching the first start/);
  } finally {
    await endBundleProcesses(app);
    await z.stop();
    app.remove();
    await u.close();
  }
});

// Every mount left under the test's folder, wherever an update moved it.
function unmountUnder(root) {
  const points = readFileSync('/proc/self/mounts', 'utf8').split('\n').map((l) => l.split(' ')[1]).filter((p) => p?.startsWith(root));
  for (const p of points.reverse()) try { execFileSync('umount', ['-l', p]); } catch { /* gone */ }
}

test('a bundle holding a folder that can\'t be emptied is refused before anything is written, and leaves no copy', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const port = await freePort();
  const bin = join(app.bundle, 'bin');
  let restore = null;
  const { z, ui } = await startFromBundle(u, app, port);
  let again;
  try {
    restore = makeReadOnly(bin);
    offerSigned(u, 'stable', u.makePackage({ [EXE]: NEW_EXE }));
    assert.equal((await checkOnce(ui)).event.ready, '0.3.17');
    ui.send({ type: 'install-update' });
    const error = await ui.next((e) => e.type === 'error', 30000);
    assert.match(error.message, /^Zelvo couldn't update: the folder .*\/Apps\/Zelvo\.app\/bin inside the application can't be emptied: (Read-only file system|Permission denied)$/);
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
    assert.equal(z.proc.exitCode, null);
    await z.stop();
    restore();
    restore = null;
    again = await startFromBundle(u, app, port);
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
    assert.doesNotMatch(again.z.stderr(), /can't remove/);
  } finally {
    try { restore?.(); } catch { /* moved by an installation: unmounted below */ }
    unmountUnder(app.root);
    await endBundleProcesses(app);
    await z.stop();
    if (again) await again.z.stop();
    app.remove();
    await u.close();
  }
});

// A release that serves its page on ZELVO_PORT and, as it starts, notes the data folder and
// port it was given; `then` is JavaScript run once it has answered a first time.
const serving = (then = '') => ({ mode: 0o755, text: '#!/bin/sh\n[ "$1" = --version ] && { echo 0.3.17; exit 0; }\n'
  + 'printf "%s %s\\n" "$ZELVO_DATA_DIR" "$ZELVO_PORT" >> "$ZELVO_TEST_RESTARTED"\n'
  + `exec ${process.execPath} -e 'let once = false; require("http").createServer((q, s) => { s.end("ok"); if (!once) { once = true; ${then} } }).listen(Number(process.env.ZELVO_PORT), "127.0.0.1")'\n` });
const crashesAfter = (ms) => serving(`setTimeout(() => process.kill(process.pid, "SIGKILL"), ${ms});`);

// The installed version, started by the watcher after a failed first start, serves again.
async function installedRunsOn(z, port, app, original) {
  await waitUntil(async () => (await httpStatus(port)) !== null, 30000, 'the installed version serving');
  assertSameBytes(app.exe, original, 'the installed bundle never touched');
  await waitUntil(() => readdirSync(app.apps).length === 1, 20000, 'the staged copy removed');
  assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
  const prefs = readJson(join(z.dataDir, 'update.json'));
  assert.equal(prefs.failedUpdate?.version, '0.3.17', JSON.stringify(prefs));
  assert.equal(prefs.lastVersion, '0.3.16');
  assert.equal(existsSync(join(z.dataDir, 'update-pending.json')), false, 'the record is complete');
}

test('a release that crashes 2 s after serving its page, installed on request, is not kept: the installed version runs on', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const original = readFileSync(app.exe);
  const port = await freePort();
  const watchMs = 3 * WATCH_MS;
  const { z, ui } = await startFromBundle(u, app, port, { watchMs });
  try {
    await installOffered(u, ui, crashesAfter(2000));
    await z.waitForLog(/\[zelvo\] update: 0\.3\.17 did not start: it ended after it had served its page, without being quit; 0\.3\.16 runs on\n/, watchMs + 40000);
    await installedRunsOn(z, port, app, original);
    // The first start had the user's own data folder and port.
    assert.equal(readFileSync(app.marker, 'utf8'), `${z.dataDir} ${port}\n`);
  } finally {
    await endBundleProcesses(app);
    await z.stop();
    app.remove();
    await u.close();
  }
});

test('an update installed on quit is only staged, and proves itself at the next start with the user\'s own settings', async () => {
  const u = await startUpdateServer();
  const watchMs = 15000;
  const cases = [
    // Fails only where the user's own files are: a start on a scratch folder would pass.
    ['fails with the user\'s settings', { mode: 0o755, text: serving().text.replace('exec ', '[ -f "$ZELVO_DATA_DIR/update.json" ] && exit 1\nexec ') },
      /it ended before it served its page/],
    ['crashes 11 s after serving', crashesAfter(11000), /it ended after it had served its page, without being quit/],
    ['says "started" but never serves', { mode: 0o755, text: serving().text.replace(/exec .*\n$/, '[ -n "$ZELVO_UPDATE_WATCH_FD" ] && echo started > /proc/self/fd/$ZELVO_UPDATE_WATCH_FD\nexec sleep 600\n') },
      /it had not served its page after 15 seconds/],
    ['serves and runs on', serving(), null],
  ];
  for (const [what, release, reason] of cases) {
    const app = installBundle();
    const original = readFileSync(app.exe);
    const port = await freePort();
    const first = await startFromBundle(u, app, port, { watchMs, keepFiles: true });
    let next;
    try {
      offerSigned(u, 'stable', u.makePackage({ [EXE]: release }));
      assert.equal((await checkOnce(first.ui)).event.ready, '0.3.17', what);
      const began = Date.now();
      assert.deepEqual(await first.z.stop(), { code: 0, signal: null }, what);
      const quit = Date.now() - began;
      console.log(`# ${what}: the quit took ${quit} ms`);
      assert.ok(quit < 8000, `${what}: the quit took ${quit} ms`);
      assert.match(first.z.stderr(), /\[zelvo\] update: 0\.3\.17 is staged at .*; it starts watched at the next start\n/, what);
      assertSameBytes(app.exe, original, `${what}: the installed bundle untouched on quit`);
      assert.equal(readJson(join(first.z.dataDir, 'update-pending.json')).state, 'staged', what);
      assert.equal(existsSync(app.marker), false, `${what}: not started on quit`);

      next = await startZelvo({ binary: app.exe, port, waitForUrl: false, dataDir: first.z.dataDir, home: first.z.home,
        keepFiles: true, env: { ...u.env, ZELVO_UPDATE: undefined, ZELVO_URL_FD: '1', ZELVO_PUBLISH_FD: undefined,
          ZELVO_TEST_RESTARTED: app.marker, ZELVO_TEST_UPDATE_WATCH_MS: String(watchMs) } });
      await next.waitForLog(/\[zelvo\] update: starting 0\.3\.17, staged at /, 20000);
      await waitUntil(() => existsSync(app.marker), 20000, `${what}: the staged version's first start`);
      assert.equal(readFileSync(app.marker, 'utf8'), `${first.z.dataDir} ${port}\n`, `${what}: the user's data folder and port`);
      if (reason) {
        await next.waitForLog(/\[zelvo\] update: 0\.3\.17 did not start: (.*); 0\.3\.16 runs on\n/, watchMs + 40000);
        assert.match(/did not start: (.*); 0\.3\.16 runs on/.exec(next.stderr())[1], reason, what);
        await installedRunsOn(first.z, port, app, original);
      } else {
        await next.waitForLog('[zelvo] update: 0.3.17 has proven itself and is installed\n', watchMs + 40000);
        assert.equal(readFileSync(app.exe, 'utf8'), release.text, what);
        assert.deepEqual(readdirSync(app.apps), ['Zelvo.app'], what);
        assert.equal(await httpStatus(port), 200, what);
        assert.equal(readJson(join(first.z.dataDir, 'update.json')).failedUpdate, undefined, what);
        assert.equal(existsSync(join(first.z.dataDir, 'update-pending.json')), false, what);
      }
    } finally {
      await endBundleProcesses(app);
      for (const pid of next ? [next.proc.pid] : []) try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ }
      if (next) await next.stop();
      await first.z.stop();
      app.remove();
    }
  }
  await u.close();
});

test('a release that runs none of our code, its watcher killed: two starts of the installed version at once drop it once', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const original = readFileSync(app.exe);
  const port = await freePort();
  const first = await startFromBundle(u, app, port, { watchMs: 6 * WATCH_MS, keepFiles: true });
  const starts = [];
  try {
    // Its start script fails to find what it needs and waits for nothing.
    await installOffered(u, first.ui, badVersion('exec sleep 600'));
    await first.z.waitForLog(/update: watching the first start of 0\.3\.17 \(pid \d+\) for \d+ ms, as process \d+\n/, 30000);
    const watcher = Number(/watching the first start of 0\.3\.17 .*, as process (\d+)\n/.exec(first.z.stderr())[1]);
    process.kill(watcher, 'SIGKILL');
    await waitUntil(() => watchers(app).length === 0, 20000, 'no watcher left');
    assert.equal(readJson(join(first.z.dataDir, 'update-pending.json')).state, 'watching');
    assertSameBytes(app.exe, original);
    for (let i = 0; i < 2; i++) {
      starts.push(startZelvo({ binary: app.exe, port, waitForUrl: false, dataDir: first.z.dataDir, home: first.z.home,
        keepFiles: true, env: { ...u.env, ZELVO_UPDATE: undefined } }));
    }
    const [a, b] = await Promise.all(starts);
    starts.splice(0, 2, a, b);
    await waitUntil(() => /did not start/.test(a.stderr() + b.stderr()), 30000, 'the record completed');
    await waitUntil(async () => (await httpStatus(port)) !== null, 30000, 'the installed version serving');
    const dropped = (a.stderr() + b.stderr()).match(/\[zelvo\] update: 0\.3\.17 did not start: its watch ended before it had proven itself; 0\.3\.16 runs on\n/g);
    assert.equal(dropped?.length, 1, `${a.stderr()}\n---\n${b.stderr()}`);
    // The unwatched version that hung was ended, and no copy was removed twice or wrongly.
    assert.deepEqual(await Promise.race([first.z.exited, new Promise((r) => setTimeout(() => r('running'), 20000))]),
      { code: null, signal: 'SIGKILL' });
    await installedRunsOn(first.z, port, app, original);
    assert.doesNotMatch(a.stderr() + b.stderr(), /can't remove|dropping/);
  } finally {
    await endBundleProcesses(app);
    for (const s of starts) await (await s).stop();
    await first.z.stop();
    app.remove();
    await u.close();
  }
});

test('an edited record that names another folder or the bundle itself is dropped with a log line, and nothing is removed', async () => {
  const u = await startUpdateServer();
  for (const [what, name] of [['another folder', (app) => join(app.apps, 'Other.app')], ['the bundle', (app) => app.bundle]]) {
    const app = installBundle();
    const original = readFileSync(app.exe);
    const other = join(app.apps, 'Other.app');
    mkdirSync(join(other, 'bin'), { recursive: true });
    const port = await freePort();
    const first = await startFromBundle(u, app, port, { keepFiles: true });
    let next;
    try {
      offerSigned(u, 'stable', u.makePackage({ [EXE]: NEW_EXE }));
      assert.equal((await checkOnce(first.ui)).event.ready, '0.3.17');
      await first.z.stop();
      const file = join(first.z.dataDir, 'update-pending.json');
      const record = readJson(file);
      assert.equal(record.state, 'staged', what);
      writeFileSync(file, JSON.stringify({ ...record, state: 'watching', pid: 1, staged: name(app) }));
      next = await startFromBundle(u, app, port, { prefs: null, dataDir: first.z.dataDir, home: first.z.home });
      await next.z.waitForLog(/\[zelvo\] update: dropping .*update-pending\.json: it names .*, which is not a copy staged beside .*\/Zelvo\.app; nothing is removed\n/);
      assertSameBytes(app.exe, original, what);
      assert.ok(existsSync(join(other, 'bin')), `${what}: the other folder stays`);
      assert.equal(await httpStatus(port) !== null, true, what);
      assert.equal(existsSync(file), false, what);
      assert.equal(readJson(join(first.z.dataDir, 'update.json')).failedUpdate, undefined, what);
    } finally {
      await endBundleProcesses(app);
      if (next) await next.z.stop();
      await first.z.stop();
      app.remove();
    }
  }
  await u.close();
});

test('a kill -9 of the application as the record is written leaves the installed version, which completes what is left', async () => {
  const u = await startUpdateServer();
  // Before the record: a staged copy no record names, a leftover. After it: a staged update
  // whose first start the next start watches.
  for (const [at, due] of [['record', false], ['recorded', true]]) {
    const app = installBundle();
    const original = readFileSync(app.exe);
    const port = await freePort();
    const first = await startFromBundle(u, app, port, { keepFiles: true, env: { ZELVO_TEST_UPDATE_KILL_AT: at } });
    let next;
    try {
      await installOffered(u, first.ui, badVersion('exit 1'));
      assert.deepEqual(await Promise.race([first.z.exited, new Promise((r) => setTimeout(() => r('running'), 30000))]),
        { code: null, signal: 'SIGKILL' }, at);
      assertSameBytes(app.exe, original, `${at}: the installed bundle untouched`);
      assert.equal(readdirSync(app.apps).length, 2, `${at}: the staged copy beside it`);
      next = await startZelvo({ binary: app.exe, port, waitForUrl: false, dataDir: first.z.dataDir, home: first.z.home,
        keepFiles: true, env: { ...u.env, ZELVO_UPDATE: undefined, ZELVO_URL_FD: '1', ZELVO_PUBLISH_FD: undefined, ZELVO_TEST_UPDATE_WATCH_MS: String(WATCH_MS) } });
      if (due) {
        await next.waitForLog(/\[zelvo\] update: 0\.3\.17 did not start: it ended before it served its page; 0\.3\.16 runs on\n/, WATCH_MS + 40000);
        await installedRunsOn(first.z, port, app, original);
      } else {
        await waitUntil(async () => (await httpStatus(port)) !== null, 30000, `${at}: the installed version serving`);
        assert.deepEqual(readdirSync(app.apps), ['Zelvo.app'], `${at}: the leftover removed`);
        assert.equal(existsSync(join(first.z.dataDir, 'update-pending.json')), false, at);
        assert.equal(readJson(join(first.z.dataDir, 'update.json')).failedUpdate, undefined, `${at}: it never ran`);
        assertSameBytes(app.exe, original, at);
      }
    } finally {
      await endBundleProcesses(app);
      if (next) await next.stop();
      await first.z.stop();
      app.remove();
    }
  }
  await u.close();
});

test('a watcher killed as the two folders are to trade places: the next start finishes the trade and runs the new version', async () => {
  const u = await startUpdateServer();
  const app = installBundle();
  const original = readFileSync(app.exe);
  const port = await freePort();
  const release = serving();
  const first = await startFromBundle(u, app, port, { watchMs: WATCH_MS, keepFiles: true, env: { ZELVO_TEST_UPDATE_KILL_AT: 'trade' } });
  let next;
  try {
    await installOffered(u, first.ui, release);
    const file = join(first.z.dataDir, 'update-pending.json');
    await waitUntil(() => existsSync(file) && readJson(file).state === 'proven' && watchers(app).length === 0, WATCH_MS + 30000,
      'the watcher ended at the trade');
    assertSameBytes(app.exe, original, 'not traded yet');
    await first.z.stop();  // the proven version, quit before anything finished the trade
    next = await startZelvo({ binary: app.exe, port, waitForUrl: false, dataDir: first.z.dataDir, home: first.z.home,
      keepFiles: true, env: { ...u.env, ZELVO_UPDATE: undefined, ZELVO_TEST_RESTARTED: app.marker } });
    await next.waitForLog('[zelvo] update: 0.3.17 has proven itself and is installed\n', 30000);
    assert.equal(readFileSync(app.exe, 'utf8'), release.text);
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
    await waitUntil(async () => (await httpStatus(port)) === 200, 30000, 'the new version serving');
    assert.equal(existsSync(file), false);
    assert.equal(readJson(join(first.z.dataDir, 'update.json')).failedUpdate, undefined);
  } finally {
    await endBundleProcesses(app);
    if (next) try { process.kill(next.proc.pid, 'SIGKILL'); } catch { /* ended */ }
    if (next) await next.stop();
    await first.z.stop();
    app.remove();
    await u.close();
  }
});
