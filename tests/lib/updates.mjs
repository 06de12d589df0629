// A local update server for tests: a certificate authority and a minisign key pair made at
// test time, an HTTPS server on 127.0.0.1 whose routes a test sets, and signed packages.
//
//   const u = await startUpdateServer();
//   u.env                             what zelvo-headless needs to use it
//   u.route('/updates/stable.json', (req, res) => ...)   or u.json(path, value)
//   const pkg = u.makePackage({ 'bin/zelvo-headless': { text, mode } })   a tar.gz
//   u.sign(bytes, { version, platform, product, key })   the .minisig text
//   u.requests                        paths asked for, in order
//   await u.close()                   stops the server and removes its files
// and a bundle to update (installBundle), the application started against the server
// (startWithUpdates), one check from the page (checkOnce), a signed offer (offerSigned) and the
// check that an executable was left as it was (assertSameBytes).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { HEADLESS, startZelvo, tempDir } from './zelvo.mjs';

export const EXE = 'bin/zelvo-headless';
// Never due, so the update loop's own first check stays out of the way of the test's.
export const NOT_DUE = { beta: false, lastCheck: 253402207200, lastVersion: '0.3.16' };
// A new version answers "--version" before it is staged, as the real executable does, tells
// the watcher of its first start that it has started, as the real one does once it listens,
// and then that it quits, as the real one does at an ordinary exit.
export const NEW_EXE = { mode: 0o755, text: '#!/bin/sh\n[ "$1" = --version ] && { echo 0.3.17; exit 0; }\n'
  + '[ -n "$ZELVO_UPDATE_WATCH_FD" ] && echo started > /proc/self/fd/$ZELVO_UPDATE_WATCH_FD\n'
  + 'echo "$$ 0.3.17" > "$ZELVO_TEST_RESTARTED"\n'
  + '[ -n "$ZELVO_UPDATE_WATCH_FD" ] && echo quit > /proc/self/fd/$ZELVO_UPDATE_WATCH_FD\n' };
// The watch of a staged version's first start, shortened from a minute.
export const WATCH_MS = 5000;

// A copy of zelvo-headless installed as <root>/Apps/Zelvo.app/bin/zelvo-headless.
export function installBundle(root = tempDir('zelvo-bundle-')) {
  const bundle = join(root, 'Apps/Zelvo.app');
  mkdirSync(join(bundle, 'bin'), { recursive: true });
  copyFileSync(HEADLESS, join(bundle, EXE));
  return { root, apps: join(root, 'Apps'), bundle, exe: join(bundle, EXE), marker: join(root, 'restarted'),
    remove: () => rmSync(root, { recursive: true, force: true }) };
}

// The application with updates on, against the server `u`, and its page's first "update" event.
export async function startWithUpdates(u, { binary, env = {}, prefs = NOT_DUE, marker, ...options } = {}) {
  const dataFiles = { 'update.json': JSON.stringify(prefs, null, 2) + '\n' };
  const z = await startZelvo({ ...options, binary, dataFiles,
    env: { ...u?.env, ZELVO_UPDATE: undefined, ZELVO_TEST_RESTARTED: marker, ZELVO_TEST_UPDATE_WATCH_MS: String(WATCH_MS), ...env } });
  const ui = await z.connectUi();
  await ui.next((e) => e.type === 'update');
  return { z, ui };
}

// Runs one check from the page and returns the statuses it went through and its last event.
// The file holds exactly these bytes. Not deepEqual: printing its diff of an executable takes
// all of the test runner's memory.
export function assertSameBytes(file, bytes, message = `${file} left as it was`) {
  assert.ok(readFileSync(file).equals(bytes), message);
}

export async function checkOnce(ui, command = { type: 'check-update' }) {
  ui.send(command);
  const statuses = [];
  for (;;) {
    // In order: what a command publishes before its check starts is passed over.
    const e = await ui.next((x) => x.type === 'update', 20000);
    if (statuses.length === 0 && e.status !== 'checking') continue;
    statuses.push(e.status);
    if (statuses.length > 1 && e.status !== 'downloading') return { statuses, event: e };
  }
}

// Offers `pkg` as `version` on `channel`, signed unless a signature is given; returns its path.
export function offerSigned(u, channel, pkg, { version = '0.3.17', notes, signature } = {}) {
  const path = `/p/${channel}-${version}-${u.requests.length}.tar.gz`;
  u.bytes(path, pkg);
  u.offer(channel, { version, notes, url: `${u.base}${path}`, signature: signature ?? u.sign(pkg, { version }) });
  return path;
}

export const PLATFORM = `${process.platform === 'darwin' ? 'darwin' : 'linux'}-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}`;

function run(cmd, args, cwd) {
  execFileSync(cmd, args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function makeCertificates(dir) {
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Zelvo Test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign'], dir);
  run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], dir);
  writeFileSync(join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  run('openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext'], dir);
}

export function makeKeyPair(dir, name) {
  run('minisign', ['-G', '-W', '-p', `${name}.pub`, '-s', `${name}.sec`], dir);
  return { name, setting: readFileSync(join(dir, `${name}.pub`)).toString('base64') };
}

export async function startUpdateServer() {
  const dir = tempDir('zelvo-updates-');
  makeCertificates(dir);
  const key = makeKeyPair(dir, 'release');
  const routes = new Map();
  const requests = [];
  const sockets = new Set();
  const server = createServer({ key: readFileSync(join(dir, 'server.key')), cert: readFileSync(join(dir, 'server.pem')) },
    (req, res) => {
      requests.push(req.url);
      const handler = routes.get(req.url);
      if (handler) handler(req, res);
      else { res.writeHead(404); res.end(); }
    });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  // Not what keeps a test file running: a test that throws before its close() then fails at
  // once with its own error, instead of the open server holding the file until the time-out.
  server.unref();
  const base = `https://127.0.0.1:${server.address().port}`;
  let packages = 0;

  const u = {
    dir, key, base, requests,
    env: {
      ZELVO_TEST_UPDATE_URL: `${base}/updates`,
      ZELVO_TEST_UPDATE_KEY: key.setting,
      ZELVO_TEST_UPDATE_CA: join(dir, 'ca.pem'),
      ZELVO_TEST_UPDATE_STALL_SECONDS: '2',
      ZELVO_TEST_UPDATE_MAX_BYTES: String(4 << 20),
    },
    route(path, handler) { routes.set(path, handler); },
    bytes(path, body) { u.route(path, (req, res) => { res.writeHead(200); res.end(body); }); },
    json(path, value) { u.bytes(path, JSON.stringify(value)); },
    // A tar.gz of the given files ({ text, mode } or { link }), made by tar from a folder.
    makePackage(files, tarArgs = []) {
      const root = join(dir, `package-${++packages}`);
      for (const [path, f] of Object.entries(files)) {
        mkdirSync(join(root, path, '..'), { recursive: true });
        if (f.link !== undefined) execFileSync('ln', ['-s', f.link, join(root, path)]);
        else { writeFileSync(join(root, path), f.text); chmodSync(join(root, path), f.mode ?? 0o644); }
      }
      const out = join(dir, `package-${packages}.tar.gz`);
      run('tar', ['-czf', out, ...tarArgs, '-C', root, ...Object.keys(files).map((p) => p.split('/')[0]).filter((p, i, a) => a.indexOf(p) === i)], dir);
      return readFileSync(out);
    },
    sign(bytes, { version, platform = PLATFORM, product = 'zelvo', keyName = key.name, comment } = {}) {
      const file = join(dir, 'to-sign');
      writeFileSync(file, bytes);
      run('minisign', ['-S', '-s', `${keyName}.sec`, '-m', file, '-x', `${file}.sig`,
        '-t', comment ?? `timestamp:${Math.floor(Date.now() / 1000)} product:${product} version:${version} platform:${platform}`], dir);
      return readFileSync(`${file}.sig`, 'utf8');
    },
    // The manifest of a channel offering `version` with the package at `url`.
    offer(channel, { version, notes, url, signature }) {
      u.json(`/updates/${channel}.json`, { version, ...(notes === undefined ? {} : { notes }), platforms: { [PLATFORM]: { url, signature } } });
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return u;
}
