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
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join } from 'node:path';
import { tempDir } from './zelvo.mjs';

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
