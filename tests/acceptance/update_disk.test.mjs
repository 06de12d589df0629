// An installation and the disk: on an ext4 image on a loop device, the image's bytes taken
// while the new version runs are what a power cut would leave; each must hold one whole
// version that starts. strace shows the syncs that make it so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { HEADLESS, startZelvo, tempDir } from '../lib/zelvo.mjs';
import { waitUntil } from '../lib/standin.mjs';
import { EXE, assertSameBytes, checkOnce, installBundle, offerSigned, startUpdateServer, startWithUpdates } from '../lib/updates.mjs';

function has(cmd) {
  try { execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' }); return true; } catch { return false; }
}

// Why the test cannot run here, or false.
function noLoopDevice() {
  if (process.platform !== 'linux') return 'loop devices are Linux\'s';
  if (process.getuid() !== 0) return 'needs root for a loop device and mounts';
  for (const cmd of ['losetup', 'mkfs.ext4', 'strace']) if (!has(cmd)) return `needs ${cmd}`;
  try {
    execFileSync('losetup', ['-f'], { stdio: 'pipe' });
  } catch (e) {
    return `no free loop device: ${String(e.stderr).trim()}`;
  }
  return false;
}

const run = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();

// Names, kinds and contents under `dir`.
function tree(dir) {
  const out = {};
  const walk = (d, rel) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      const st = statSync(p);
      if (st.isDirectory()) { out[join(rel, name)] = 'dir'; walk(p, join(rel, name)); } else {
        out[join(rel, name)] = `${st.size} ${createHash('sha256').update(readFileSync(p)).digest('hex')}`;
      }
    }
  };
  walk(dir, '');
  return out;
}

test('after a power cut 2, 8 or 30 s after an update\'s restart, one whole version is there and starts', { skip: noLoopDevice() }, async () => {
  const work = tempDir('zelvo-disk-');
  const image = join(work, 'disk.img');
  const mnt = join(work, 'mnt');
  mkdirSync(mnt);
  run('truncate', ['-s', '512M', image]);
  run('mkfs.ext4', ['-q', '-F', image]);
  const loop = run('losetup', ['-f', '--show', image]);
  const mounted = [];
  const attached = [loop];
  const mount = (dev, at) => { run('mount', [dev, at]); mounted.push(at); };
  let u, z, ui, strace;
  try {
    mount(loop, mnt);
    const app = installBundle(mnt);
    run('sync', ['-f', app.bundle]);
    const old = tree(app.bundle);

    u = await startUpdateServer();
    const marker = join(work, 'restarted');
    // A new version with a few megabytes of content; once restarted it says so and keeps running.
    const exe = { mode: 0o755, text: '#!/bin/sh\n[ "$1" = --version ] && { echo 0.3.17; exit 0; }\n'
      + '[ -n "$ZELVO_UPDATE_WATCH_FD" ] && echo started > /proc/self/fd/$ZELVO_UPDATE_WATCH_FD\necho "$$" > "$ZELVO_TEST_RESTARTED"\nexec sleep 300\n' };
    const files = { [EXE]: exe, 'share/payload.bin': { text: randomBytes(8 << 20) }, 'lib/one.txt': { text: 'one' },
      'lib/deep/two.txt': { text: 'two' } };
    const pkg = u.makePackage(files);
    offerSigned(u, 'stable', pkg);
    ({ z, ui } = await startWithUpdates(u, { binary: app.exe, marker, env: { ZELVO_TEST_UPDATE_MAX_BYTES: String(64 << 20) } }));
    assert.equal((await checkOnce(ui)).event.ready, '0.3.17');

    const traceFile = join(work, 'trace.txt');
    strace = spawn('strace', ['-f', '-qq', '-o', traceFile, '-e', 'trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2',
      '-p', String(z.proc.pid)], { stdio: 'ignore' });
    await waitUntil(() => /^TracerPid:\s*[1-9]/m.test(readFileSync(`/proc/${z.proc.pid}/status`, 'utf8')), 20000, 'strace attached');

    ui.send({ type: 'install-update' });
    await waitUntil(() => existsSync(marker) && readFileSync(marker, 'utf8').endsWith('\n'), 120000, 'the restart');
    const restarted = Date.now();
    const copies = [];
    for (const after of [2, 8, 30]) {
      await new Promise((r) => setTimeout(r, restarted + after * 1000 - Date.now()));
      const copy = join(work, `at-${after}s.img`);
      run('cp', ['--sparse=always', image, copy]);
      copies.push([after, copy]);
    }

    strace.kill('SIGINT');
    await new Promise((r) => strace.once('exit', r));
    const trace = readFileSync(traceFile, 'utf8').split('\n');
    const exchange = trace.findIndex((l) => /renameat2\(.*RENAME_EXCHANGE\) = 0/.test(l));
    const syncs = (lines) => lines.filter((l) => /\b(fsync|fdatasync|syncfs)\(\d+\)\s+= 0/.test(l)).length;
    const before = exchange < 0 ? 0 : syncs(trace.slice(0, exchange));
    const afterwards = exchange < 0 ? 0 : syncs(trace.slice(exchange + 1));
    console.log(`# strace: ${before} syncs before the exchange, ${afterwards} after it`);

    const fresh = {};
    for (const [path, f] of Object.entries(files)) fresh[path] = `${Buffer.byteLength(f.text)} ${createHash('sha256').update(f.text).digest('hex')}`;
    for (const dir of ['bin', 'lib', 'lib/deep', 'share']) fresh[dir] = 'dir';
    const found = [];
    for (const [after, copy] of copies) {
      const at = join(work, `mnt-${after}`);
      mkdirSync(at);
      const dev = run('losetup', ['-f', '--show', copy]);
      attached.push(dev);
      mount(dev, at);  // replays the journal, as the next boot would
      const bundle = join(at, 'Apps/Zelvo.app');
      const got = existsSync(bundle) ? tree(bundle) : null;
      const version = got && JSON.stringify(got) === JSON.stringify(old) ? '0.3.16'
        : got && JSON.stringify(got) === JSON.stringify(Object.fromEntries(Object.entries(fresh).sort())) ? '0.3.17' : null;
      let says = null;
      try { says = run(join(bundle, EXE), ['--version']); } catch (e) { says = `does not start: ${e.message.split('\n')[0]}`; }
      found.push({ after, version, says, got });
    }
    console.log(`# power cut: ${found.map((f) => `${f.after} s: ${f.version ?? 'a broken bundle'} (says ${f.says})`).join('; ')}`);
    for (const f of found) {
      assert.ok(f.version, `${f.after} s after the restart: ${JSON.stringify(f.got)?.slice(0, 400)}`);
      assert.equal(f.says, f.version, `${f.after} s after the restart`);
    }
    assert.ok(exchange >= 0, 'the folders are exchanged in one step');
    // Each of the package's files and folders, the new bundle's folder and the parent.
    assert.ok(before >= Object.keys(files).length + 3 + 2, `${before} syncs before the exchange`);
    assert.ok(afterwards >= 1, `${afterwards} syncs after the exchange`);
  } finally {
    if (strace && strace.exitCode === null) strace.kill('SIGKILL');
    if (z) await z.stop();
    if (u) await u.close();
    for (const at of mounted.reverse()) try { run('umount', [at]); } catch { /* busy: the lazy way */ try { run('umount', ['-l', at]); } catch { /* gone */ } }
    for (const dev of attached) try { run('losetup', ['-d', dev]); } catch { /* detached */ }
  }
});

// An ext4 image for a power cut: `install` mounts it on `mnt` with a bundle on it, `cut` copies
// it as a power cut leaves it, `reboot` mounts that copy in its place (replaying the journal, as
// the next boot would), and `endProcesses` ends what ran from it: the watcher and the previous
// version are no children of the test.
function powerCutDisk() {
  const work = tempDir('zelvo-disk-');
  const image = join(work, 'disk.img');
  const copy = join(work, 'cut.img');
  const mnt = join(work, 'mnt');
  mkdirSync(mnt);
  // Room for two copies of the core, whose sanitized builds are several times the plain one.
  const room = Math.max(256, Math.ceil((3 * statSync(HEADLESS).size) / 2 ** 20) + 64);
  run('truncate', ['-s', `${room}M`, image]);
  run('mkfs.ext4', ['-q', '-F', image]);
  const attached = [];
  const mount = (file) => { const dev = run('losetup', ['-f', '--show', file]); attached.push(dev); run('mount', [dev, mnt]); };
  const unmount = () => { try { run('umount', [mnt]); } catch { try { run('umount', ['-l', mnt]); } catch { /* not mounted */ } } };
  const fromImage = () => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try { return readlinkSync(`/proc/${p}/exe`).startsWith(`${mnt}/`); } catch { return false; }
  }).map(Number);
  return {
    mnt,
    fromImage,
    // Mounts the image and installs a bundle on it, on the disk before the update begins.
    install() {
      mount(image);
      const app = installBundle(mnt);
      run('sync', ['-f', app.bundle]);
      return { app, original: readFileSync(app.exe), dataDir: join(mnt, 'data') };
    },
    cut: () => run('cp', ['--sparse=always', image, copy]),
    reboot: () => { unmount(); mount(copy); },
    async endProcesses() {
      for (const pid of fromImage()) try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ }
      await waitUntil(() => fromImage().length === 0, 20000, 'every copy from the image ended');
    },
    detach() {
      unmount();
      for (const dev of attached) try { run('losetup', ['-d', dev]); } catch { /* detached */ }
    },
  };
}

test('a power cut while the new version\'s first start is watched: the next start drops it and the installed version runs on', { skip: noLoopDevice() }, async () => {
  const disk = powerCutDisk();
  let u, first, next;
  try {
    const { app, original, dataDir } = disk.install();
    u = await startUpdateServer();
    // Hangs at its first start; started again, it runs the application's own code from the bundle.
    const exe = { mode: 0o755, text: '#!/bin/sh\n[ "$1" = --version ] && { echo 0.3.17; exit 0; }\n'
      + '[ -n "$ZELVO_TEST_CORE" ] || exec sleep 600\ncp "$ZELVO_TEST_CORE" "${0%/*}/core" && exec "${0%/*}/core"\n' };
    offerSigned(u, 'stable', u.makePackage({ [EXE]: exe }));
    first = await startWithUpdates(u, { binary: app.exe, dataDir, keepFiles: true, env: { ZELVO_TEST_UPDATE_WATCH_MS: '8000' } });
    assert.equal((await checkOnce(first.ui)).event.ready, '0.3.17');
    first.ui.send({ type: 'install-update' });
    const watching = () => disk.fromImage().some((pid) => {
      try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[1] === '--watch-start'; } catch { return false; }
    });
    await waitUntil(watching, 60000, 'the watcher of the restart');
    await new Promise((r) => setTimeout(r, 2000));
    disk.cut();  // the disk as a power cut 2 s into the watch leaves it

    // The machine comes back with the disk as it was cut: same place, nothing running.
    await disk.endProcesses();
    await first.z.stop();
    disk.reboot();
    const pending = JSON.parse(readFileSync(join(dataDir, 'update-pending.json'), 'utf8'));
    assert.equal(pending.version, '0.3.17');

    next = await startZelvo({ binary: app.exe, dataDir, home: first.z.home, keepFiles: true,
      env: { ...u.env, ZELVO_TEST_CORE: HEADLESS } });
    await next.waitForLog(/\[zelvo\] update: 0\.3\.17 did not start: its watch ended before it had proven itself; 0\.3\.16 runs on\n/);
    assertSameBytes(app.exe, original);
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
    const prefs = JSON.parse(readFileSync(join(dataDir, 'update.json'), 'utf8'));
    assert.equal(prefs.failedUpdate.version, '0.3.17');
    assert.equal(existsSync(join(dataDir, 'update-pending.json')), false);
  } finally {
    await disk.endProcesses().catch(() => {});
    if (next) await next.stop();
    if (first) await first.z.stop();
    if (u) await u.close();
    disk.detach();
  }
});

test('a power cut after an update was staged on quit: the next start runs it watched, and the installed version runs on when it fails', { skip: noLoopDevice() }, async () => {
  const disk = powerCutDisk();
  let u, first, next;
  try {
    const { app, original, dataDir } = disk.install();
    u = await startUpdateServer();
    offerSigned(u, 'stable', u.makePackage({ [EXE]: { mode: 0o755, text: '#!/bin/sh\n[ "$1" = --version ] && { echo 0.3.17; exit 0; }\nexit 1\n' } }));
    first = await startWithUpdates(u, { binary: app.exe, dataDir, keepFiles: true });
    assert.equal((await checkOnce(first.ui)).event.ready, '0.3.17');
    await first.z.stop();
    disk.cut();  // the disk as a power cut right after the quit leaves it
    disk.reboot();
    assert.equal(JSON.parse(readFileSync(join(dataDir, 'update-pending.json'), 'utf8')).state, 'staged');
    assertSameBytes(app.exe, original);
    next = await startZelvo({ binary: app.exe, dataDir, home: first.z.home, keepFiles: true, waitForUrl: false,
      env: { ...u.env, ZELVO_UPDATE: undefined, ZELVO_URL_FD: '1', ZELVO_PUBLISH_FD: undefined, ZELVO_TEST_UPDATE_WATCH_MS: '5000' } });
    await next.waitForLog(/\[zelvo\] update: 0\.3\.17 did not start: it ended before it served its page; 0\.3\.16 runs on\n/, 40000);
    await next.waitForLog(/\[zelvo\] update: 0\.3\.17 did not start[^]*\[zelvo\] UI: http:\/\/127\.0\.0\.1:\d+\//, 30000);
    assertSameBytes(app.exe, original);
    assert.deepEqual(readdirSync(app.apps), ['Zelvo.app']);
    assert.equal(JSON.parse(readFileSync(join(dataDir, 'update.json'), 'utf8')).failedUpdate.version, '0.3.17');
    assert.equal(existsSync(join(dataDir, 'update-pending.json')), false);
  } finally {
    await disk.endProcesses().catch(() => {});
    if (next) await next.stop();
    if (first) await first.z.stop();
    if (u) await u.close();
    disk.detach();
  }
});
