// Starts zelvo-headless for a test and talks to it only through its real sockets and files.
//
//   const z = await startZelvo({ port, env, home, dataDir });
//   z.url / z.token / z.port / z.home / z.dataDir / z.stderr()
//   await z.waitForLog('text')                         standard error holds the text (or matches a RegExp)
//   z.publish(event)        test-only: publishes one event into the hub (ZELVO_PUBLISH_FD)
//   const ui = await z.connectUi({ origin, token });   a /ui client
//   await ui.next(e => e.type === 'app')                the next matching event
//   await z.stop()          SIGTERM, then { code, signal } once it has exited
//
// Options: binary (instead of ZELVO_HEADLESS), port, env, home, dataDir, cwd, keepFiles, waitForUrl,
// waitForStart; config (an object written as config.json before the start, so the assistant
// launches); dataFiles ({ name: text } written into the data folder before the start); standin (from
// tests/lib/standin.mjs: its SHELL and folder reach the binary's environment).
//
// The binary comes from ZELVO_HEADLESS (set by ctest). Each start gets a fresh HOME and
// data folder under the system's temporary folder unless given.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';

export const HEADLESS = process.env.ZELVO_HEADLESS;
export const SOURCE_DIR = process.env.ZELVO_SOURCE_DIR ?? process.cwd();

// The sanitized build's options (and its test-only heap error switch) reach every process a
// test starts, so each one's report goes where scripts/sanitize.sh looks.
export const SANITIZER_ENV = Object.fromEntries(
  ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'ZELVO_TEST_HEAP_ERROR']
    .filter((name) => process.env[name] !== undefined).map((name) => [name, process.env[name]]));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Every temporary folder of a test process goes when the process exits, whether its tests
// passed or not.
const madeDirs = new Set();
process.on('exit', () => {
  for (const dir of madeDirs) rmSync(dir, { recursive: true, force: true });
  for (const proc of running.keys()) proc.kill('SIGKILL');
});

// Every process a test starts through these libraries is ended when that test ends, and one
// started outside a test (in a `before` hook) when the file's last test has ended. A test that
// fails before its stop() then fails in seconds, instead of its pipes keeping the file alive
// until the runner's time-out, and leaves nothing running. The benchmarks load this library
// outside node's test runner: theirs are ended when they exit.
const running = new Map();  // process -> 'test' or 'file'
let testDepth = 0;  // > 0 while a test (or one of its subtests) runs
const underTestRunner = process.env.NODE_TEST_CONTEXT !== undefined || process.execArgv.includes('--test');
if (underTestRunner) {
  const { afterEach, beforeEach, after } = await import('node:test');
  beforeEach(() => { testDepth += 1; });
  afterEach(async () => {
    testDepth -= 1;
    if (testDepth === 0) await endSurvivors('test');
  });
  // The file's own `after` hooks run after this one and stop their copies in their own order
  // (a browser before the server it shows): only what is still running a while later is ended.
  after(() => { setTimeout(() => endSurvivors('file'), 5000).unref(); });
}

export function trackProcess(proc, what) {
  running.set(proc, { owner: testDepth > 0 ? 'test' : 'file', what });
  proc.once('exit', () => running.delete(proc));
}

// SIGTERM, then SIGKILL after a short grace: the copy's own exit handler gets its chance, and
// one that hangs in it still goes.
async function endSurvivors(owner) {
  const ending = [];
  for (const [proc, entry] of running) {
    if (owner === 'test' && entry.owner !== 'test') continue;
    if (proc.exitCode !== null || proc.signalCode !== null) continue;
    console.log(`# ending ${entry.what} (pid ${proc.pid}), which the ${owner === 'test' ? 'test' : 'file'} left running`);
    const gone = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 2000);
    ending.push(gone.then(() => clearTimeout(timer)));
  }
  await Promise.all(ending);
}

export function tempDir(prefix = 'zelvo-test-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  madeDirs.add(dir);
  return dir;
}

// The environment that makes each sync of a temporary file named like `name` wait `ms` first
// (tests/fixtures/slow-sync, built here with the system's C compiler), so that a kill aimed at
// the file's appearance lands in the middle of the write whatever the file system.
let slowSyncLibrary;
export function slowSyncEnv(name, ms) {
  if (!slowSyncLibrary) {
    slowSyncLibrary = join(tempDir('zelvo-slow-sync-'), 'slow-sync.so');
    execFileSync('cc', ['-shared', '-fPIC', '-O2', '-o', slowSyncLibrary, join(SOURCE_DIR, 'tests/fixtures/slow-sync/slow-sync.c')]);
  }
  const env = { LD_PRELOAD: slowSyncLibrary, SLOW_SYNC_NAME: name, SLOW_SYNC_MS: String(ms) };
  // A sanitized binary wants its runtime first among the preloaded libraries.
  if (process.env.ASAN_OPTIONS !== undefined) env.ASAN_OPTIONS = `${process.env.ASAN_OPTIONS}:verify_asan_link_order=0`;
  return env;
}

// Resolves with the first line written to a stream, or null when it closes first.
function firstLine(stream) {
  return new Promise((resolve) => {
    let text = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl >= 0) resolve(text.slice(0, nl));
    });
    stream.on('close', () => resolve(null));
    stream.on('error', () => resolve(null));
  });
}

export async function startZelvo(options = {}) {
  const binary = options.binary ?? HEADLESS;
  if (!binary) throw new Error('ZELVO_HEADLESS is not set: run the tests through ctest');
  const root = tempDir();
  const home = options.home ?? join(root, 'home');
  const dataDir = options.dataDir ?? join(root, 'data');
  // By default the system picks the port as the server binds it, so no other process can take
  // it between a probe and the start; z.port is read back from the address it gives.
  const port = options.port ?? (options.waitForUrl === false ? await freePort() : 0);
  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',  // not the machine's: the texts and sorting the tests expect
    HOME: home,
    ZELVO_PORT: String(port),
    ZELVO_DATA_DIR: dataDir,
    ZELVO_URL_FD: '3',
    ZELVO_PUBLISH_FD: '4',
    ZELVO_UPDATE: 'off',  // no update checks unless a test asks for them (ZELVO_UPDATE: undefined)
    ...SANITIZER_ENV,
    ...options.standin?.env,
    ...options.env,
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  mkdirSync(home, { recursive: true });
  if (options.config) {
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, 'config.json'), JSON.stringify(options.config, null, 2) + '\n');
  }
  for (const [name, text] of Object.entries(options.dataFiles ?? {})) {
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, name), text);
  }

  const proc = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe', 'pipe', 'pipe'], cwd: options.cwd ?? root });
  trackProcess(proc, 'zelvo-headless');
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => { stderr += chunk; });
  proc.stdout.resume();
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));

  const z = {
    proc, port, home, dataDir, root, exited,
    url: null, token: null,
    stderr: () => stderr,
    publish(event) { proc.stdio[4].write(JSON.stringify(event) + '\n'); },
    waitForLog(pattern, timeoutMs = 15000) {
      const found = () => (typeof pattern === 'string' ? stderr.includes(pattern) : pattern.test(stderr));
      return new Promise((resolve, reject) => {
        if (found()) return resolve();
        const onData = () => { if (found()) { done(); resolve(); } };
        const timer = setTimeout(() => { done(); reject(new Error(`no log ${pattern} within ${timeoutMs} ms:\n${stderr}`)); }, timeoutMs);
        const done = () => { clearTimeout(timer); proc.stderr.off('data', onData); };
        proc.stderr.on('data', onData);
      });
    },
    connectUi: (opts = {}) => connectUi(z, opts),
    // A copy that has not ended 15 s after the signal is killed, so one stuck exit fails
    // its own test (the result then says SIGKILL) instead of hanging the whole run.
    async stop(signal = 'SIGTERM') {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
      const result = await exited;
      clearTimeout(timer);
      if (!options.keepFiles) rmSync(root, { recursive: true, force: true });
      return result;
    },
  };
  if (options.waitForUrl === false) return z;
  const line = await Promise.race([firstLine(proc.stdio[3]), exited.then(() => null)]);
  if (!line) {
    const result = await exited;
    throw new Error(`zelvo-headless ended before it gave its address (${JSON.stringify(result)}):\n${stderr}`);
  }
  z.url = line;
  z.token = new URL(line).searchParams.get('t');
  z.port = Number(new URL(line).port);  // the system's choice under ZELVO_PORT=0
  // The start-up task runs alongside the hand-over of the address; its first "state" event
  // ("setup", or "starting" when settings exist) says it has run, so what a test publishes
  // afterwards is never overwritten by it.
  if (options.waitForStart !== false) {
    try {
      const ui = await connectUi(z);
      try { await ui.next((e) => e.type === 'state', 10000); } finally { ui.close(); }
    } catch (e) {
      await z.stop();
      throw e;
    }
  }
  return z;
}

// A /ui client that queues every event it receives. It always connects to 127.0.0.1; `host` is
// only the Host header sent, so nothing depends on how the machine resolves names.
export function connectUi(z, { origin, token, host } = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${z.port}/ui?t=${token ?? z.token}`, {
    origin: origin ?? `http://127.0.0.1:${z.port}`,
    ...(host === undefined ? {} : { headers: { Host: host } }),
  });
  const events = [];
  const waiters = [];
  ws.on('message', (data) => {
    const event = JSON.parse(data.toString());
    events.push(event);
    for (const w of [...waiters]) w();
  });
  const client = {
    ws, events,
    // Resolves with the first not yet taken event that matches.
    next(match = () => true, timeoutMs = 15000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const i = events.findIndex(match);
          if (i < 0) return false;
          const [event] = events.splice(i, 1);
          waiters.splice(waiters.indexOf(check), 1);
          clearTimeout(timer);
          resolve(event);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`no matching event within ${timeoutMs} ms; got ${JSON.stringify(events).slice(0, 2000)}`));
        }, timeoutMs);
        waiters.push(check);
        check();
      });
    },
    send(command) { ws.send(typeof command === 'string' ? command : JSON.stringify(command)); },
    close() { ws.close(); },
  };
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(client));
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`upgrade refused: ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
}
