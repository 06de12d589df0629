// After an installation: a new version that never starts properly gives way to the previous
// one; while an installation runs, checks wait; a bundle that can't be written is not touched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, readdirSync, readFileSync, readlinkSync, statSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import { HEADLESS, connectUi, freePort, startZelvo } from '../lib/zelvo.mjs';
import { waitUntil } from '../lib/standin.mjs';
import {
  EXE, NEW_EXE, NOT_DUE, checkOnce, installBundle, offerSigned, startUpdateServer, startWithUpdates,
} from '../lib/updates.mjs';

const isRoot = process.getuid?.() === 0;

// A version that answers "--version" as asked, then does `then` when it starts for real.
const badVersion = (then) => ({ mode: 0o755, text: `#!/bin/sh\n[ "$1" = --version ] && { echo 0.3.17; exit 0; }\n${then}\n` });

// The processes running `exe` (as the system names their executable).
function running(exe) {
  const found = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try { if (readlinkSync(`/proc/${pid}/exe`) === exe) found.push(Number(pid)); } catch { /* gone or not ours */ }
  }
  return found;
}

function httpStatus(port) {
  return new Promise((resolve) => {
    const req = request({ host: '127.0.0.1', port, path: '/', timeout: 5000 }, (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', () => resolve(null));
    req.on('timeout', () => req.destroy());
    req.end();
  });
}

// The application started from the bundle; it hands its address through its standard output,
// which is the one descriptor a process started again after a failed update also has.
async function startFromBundle(u, app, port) {
  const z = await startZelvo({ binary: app.exe, port, waitForUrl: false,
    dataFiles: { 'update.json': JSON.stringify(NOT_DUE, null, 2) + '\n' },
    env: { ...u.env, ZELVO_UPDATE: undefined, ZELVO_URL_FD: '1', ZELVO_PUBLISH_FD: undefined, ZELVO_TEST_RESTARTED: app.marker } });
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

const badReleases = [
  ['exits 1', 'exit 1', /it ended before it had started/],
  ['dies of SIGSEGV', 'kill -SEGV $$', /it ended before it had started/],
  ['hangs at start', 'exec sleep 600', /it had not started after 60 seconds/],
];
for (const [what, then, reason] of badReleases) {
  test(`a signed version that answers its version and then ${what} gives way to the previous one within 90 s`, async () => {
    const u = await startUpdateServer();
    const app = installBundle();
    const original = readFileSync(app.exe);
    const port = await freePort();
    const { z, ui } = await startFromBundle(u, app, port);
    let back = [];
    try {
      offerSigned(u, 'stable', u.makePackage({ [EXE]: badVersion(then) }));
      assert.equal((await checkOnce(ui)).event.ready, '0.3.17');
      const began = Date.now();
      ui.send({ type: 'install-update' });
      await z.waitForLog(/\[zelvo\] update: 0\.3\.17 did not start: .*; 0\.3\.16 is back\n/, 90000);
      const line = /update: 0\.3\.17 did not start: (.*); 0\.3\.16 is back/.exec(z.stderr())[1];
      assert.match(line, reason);
      // The previous version is in place and runs again, serving on its port.
      back = await waitUntil(() => { const p = running(app.exe); return p.length ? p : null; }, 20000, 'the previous version running');
      await waitUntil(async () => (await httpStatus(port)) !== null, 20000, 'the previous version serving');
      const seconds = (Date.now() - began) / 1000;
      console.log(`# ${what}: back to the previous version ${seconds.toFixed(1)} s after install-update`);
      assert.ok(seconds < 90, `${seconds} s`);
      assert.notEqual(back[0], z.proc.pid);
      assert.deepEqual(readFileSync(app.exe), original);
      assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
      const prefs = JSON.parse(readFileSync(join(z.dataDir, 'update.json'), 'utf8'));
      assert.equal(prefs.lastVersion, '0.3.16');
      assert.equal(prefs.failedUpdate.version, '0.3.17');
      assert.equal(prefs.failedUpdate.reason, line);
      assert.ok(Math.abs(prefs.failedUpdate.at - Date.now() / 1000) < 120);
      await waitUntil(() => (z.stderr().match(/\[zelvo\] UI: http:\/\/127\.0\.0\.1:\d+\//g) ?? []).length === 2, 20000,
        'the previous version\'s start in the log');
    } finally {
      for (const pid of back) try { process.kill(pid, 'SIGTERM'); } catch { /* ended */ }
      await waitUntil(() => running(app.exe).length === 0, 20000, 'the previous version ended');
      await z.stop();
      app.remove();
      await u.close();
    }
  });
}

test('a version that did not start is not offered again at once; another version is', async () => {
  const u = await startUpdateServer();
  const failedUpdate = { version: '0.3.17', reason: 'it ended before it had started', at: Math.floor(Date.now() / 1000) };
  const { z, ui } = await startWithUpdates(u, { prefs: { ...NOT_DUE, failedUpdate } });
  try {
    const pkg = u.makePackage({ [EXE]: NEW_EXE });
    const path = offerSigned(u, 'stable', pkg);
    assert.deepEqual((await checkOnce(ui)).statuses, ['checking', 'latest']);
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
    assert.ok(readFileSync(app.exe, 'utf8') === slow.text, `the new version is installed:\n${z.stderr()}`);
  } finally {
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
      await z.stop();
      app.remove();
    }
  }
  await u.close();
});
