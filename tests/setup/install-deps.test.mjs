// scripts/install-deps.sh against stand-ins for dpkg-query, apt-get, npm, sudo and node on PATH:
// which Debian packages it installs, when it brings Node.js, and what it says when a step fails.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { SOURCE_DIR, tempDir } from '../lib/zelvo.mjs';

// One program for every stand-in, choosing by the name it was started as. Each call is logged
// as a JSON line; FAKE_* variables say how to answer.
const STANDIN = `#!${process.execPath}
const fs = require('node:fs');
const path = require('node:path');
const name = path.basename(process.argv[1]);
const args = process.argv.slice(2);
const dir = path.dirname(process.argv[1]);
fs.appendFileSync(process.env.STUB_LOG, JSON.stringify({ name, args }) + '\\n');
const installed = process.env.FAKE_INSTALLED === 'all' ? 'all' : JSON.parse(process.env.FAKE_INSTALLED ?? '{}');
if (name === 'dpkg-query') {
  // As the real one: a line in the given format per known package, and exit 1 when any is unknown.
  const format = args.find((a) => a.startsWith('-f=')).slice(3).replaceAll('\\\\n', '\\n');
  let status = 0;
  for (const p of args.filter((a) => !a.startsWith('-'))) {
    const state = installed === 'all' ? 'ii' : installed[p];
    if (state) process.stdout.write(format.replaceAll('\${db:Status-Abbrev}', state + ' ').replaceAll('\${Package}', p));
    else { process.stderr.write('dpkg-query: no packages found matching ' + p + '\\n'); status = 1; }
  }
  process.exit(status);
}
if (name === 'apt-get') {
  if (args.includes(process.env.FAKE_APT_FAIL)) {
    process.stderr.write('E: Unable to locate package nosuch\\n');
    process.exit(100);
  }
  process.exit(0);
}
if (name === 'npm') {
  if (args[0] === 'ci') fs.mkdirSync('node_modules', { recursive: true });
  const node = args.find((a) => a.startsWith('node-linux-'));
  if (args[0] === 'install' && node) fs.writeFileSync(path.join(dir, 'node-version'), 'v' + node.split('@')[1]);
  process.exit(0);
}
if (name === 'node') {
  const version = fs.existsSync(path.join(dir, 'node-version'))
    ? fs.readFileSync(path.join(dir, 'node-version'), 'utf8') : process.env.FAKE_NODE_VERSION;
  if (args[0] === '--version') console.log(version);
  process.exit(0);
}
if (name === 'sudo') {
  const r = require('node:child_process').spawnSync(args[0], args.slice(1), { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}
`;

// A copy of the script in a folder of its own, so its npm stamp never touches this tree.
function setUp() {
  const root = tempDir('install-deps-');
  mkdirSync(join(root, 'scripts'));
  copyFileSync(join(SOURCE_DIR, 'scripts/install-deps.sh'), join(root, 'scripts/install-deps.sh'));
  writeFileSync(join(root, 'package-lock.json'), '{"lockfileVersion": 3}\n');
  const bin = join(root, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'standin'), STANDIN);
  chmodSync(join(bin, 'standin'), 0o755);
  for (const n of ['dpkg-query', 'apt-get', 'npm', 'sudo', 'node']) symlinkSync('standin', join(bin, n));
  const log = join(root, 'calls.jsonl');
  const run = (fake = {}) => {
    writeFileSync(log, '');
    const r = spawnSync('bash', [join(root, 'scripts/install-deps.sh')], {
      encoding: 'utf8',
      timeout: 60000,
      env: { PATH: `${bin}:/usr/bin:/bin`, HOME: root, STUB_LOG: log, FAKE_NODE_VERSION: 'v20.20.2', ...fake },
    });
    const calls = readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    return { ...r, calls, of: (name) => calls.filter((c) => c.name === name).map((c) => c.args) };
  };
  return { root, run };
}

const asked = (r) => r.of('dpkg-query').flat().filter((a) => !a.startsWith('-'));
const installArgs = (r) => r.of('apt-get').find((a) => a[0] === 'install');
const packagesOf = (args) => args.slice(1).filter((a) => !a.startsWith('-'));

test('installs exactly the packages dpkg does not have installed, and says so', () => {
  const { run } = setUp();
  // Two installed, one removed with its configuration kept ("rc"), the rest never installed.
  const r = run({ FAKE_INSTALLED: JSON.stringify({ 'g++': 'ii', cmake: 'ii', ccache: 'rc' }) });
  assert.equal(r.status, 0, r.stderr);
  const missing = asked(r).filter((p) => p !== 'g++' && p !== 'cmake');
  assert.ok(missing.includes('ccache') && missing.length > 5);
  assert.deepEqual(r.of('apt-get').map((a) => a[0]), ['update', 'install']);
  assert.deepEqual(packagesOf(installArgs(r)), missing);
  assert.ok(installArgs(r).includes('--no-upgrade'));
  assert.match(r.stdout, new RegExp(`installing ${missing.length} Debian packages and what they need: ${missing.join(' ').replaceAll('+', '\\+')}\n`));
  assert.deepEqual(r.of('npm'), [['ci', '--no-audit', '--no-fund', '--loglevel=error']]);
});

test('with everything installed it installs nothing, and a second run calls neither apt nor npm', () => {
  const { run } = setUp();
  let r = run({ FAKE_INSTALLED: 'all' });
  assert.equal(r.status, 0, r.stderr);
  assert.ok(asked(r).length > 5);
  assert.deepEqual(r.of('apt-get'), []);
  assert.equal(r.stdout, '');
  r = run({ FAKE_INSTALLED: 'all' });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.of('apt-get'), []);
  assert.deepEqual(r.of('npm'), []);
});

test('a failing step ends the script with a message and a non-zero status', () => {
  const cases = [
    ['apt-get update', { FAKE_APT_FAIL: 'update' }, /install-deps: apt-get update failed: .*run scripts\/install-deps.sh again/],
    ['apt-get install', { FAKE_APT_FAIL: 'install' }, /install-deps: apt-get could not install .*libboost1\.81-dev.*run scripts\/install-deps.sh again/],
  ];
  for (const [what, fake, message] of cases) {
    const { root, run } = setUp();
    const r = run(fake);
    assert.notEqual(r.status, 0, what);
    assert.match(r.stderr, message, what);
    assert.ok(!existsSync(join(root, 'node_modules')), `${what}: went on to npm ci`);
  }
});

test('an older node brings Node.js 20 from the npm registry and says so', () => {
  const { run } = setUp();
  const r = run({ FAKE_INSTALLED: 'all', FAKE_NODE_VERSION: 'v18.20.4' });
  assert.equal(r.status, 0, r.stderr);
  const arch = { x64: 'x64', arm64: 'arm64' }[process.arch];
  const install = r.of('npm').find((a) => a[0] === 'install');
  assert.ok(install, r.stdout);
  assert.deepEqual([install.slice(0, 4), install.at(-1)], [['install', '-g', '--prefix', '/usr/local'], `node-linux-${arch}@20.20.2`]);
  assert.match(r.stdout, /node is v18\.20\.4, Node\.js 20 is needed: installing Node\.js 20\.20\.2 from the npm registry/);
  // npm was there already, so Debian's nodejs and npm are not asked for.
  assert.ok(!asked(r).includes('npm'));
});
