// Runs the desktop executable on a private X display with a window manager, and looks at
// it the way a user would: its windows through the X tools, its page through the web
// engine's remote-debugging port (set only here, never by the product).
//
//   const display = await startDisplay();           Xvfb + openbox; display.stop()
//   const z = await startDesktop(display, { port }); z.pid / z.port / z.stderr() / z.stop()
//   const page = await z.page();                     the page's debugging session
//   await page.eval('document.title')
//   const win = await findWindow(display, 'Zelvo v0.3.16', z.pid)
//   await windowInfo(display, win) / await netWmState(display, win)
//   await screenshot(display, file)                  PNG file and decoded pixels
//
// The binary is $ZELVO_BUILD_DIR/zelvo (set by ctest), else the one beside $ZELVO_HEADLESS.
import { before, after } from 'node:test';
import { execFile, spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { QTWEBENGINE_FLAGS } from './browser-flags.mjs';
import { SANITIZER_ENV, freePort, tempDir, trackProcess } from './zelvo.mjs';

const run = promisify(execFile);
export const BUILD_DIR = process.env.ZELVO_BUILD_DIR ?? (process.env.ZELVO_HEADLESS && dirname(process.env.ZELVO_HEADLESS));
export const ZELVO = BUILD_DIR ? join(BUILD_DIR, 'zelvo') : undefined;
export const TITLE = 'Zelvo v0.3.16';
export const SHOTS = join(BUILD_DIR ?? '.', 'desktop-shots');

// The display of a test file's tests: started before the first (with the screenshots folder)
// and stopped after the last. The object returned is the display once the first test runs.
export function displayForFile() {
  const display = {};
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    Object.assign(display, await startDisplay());
  }, { timeout: 60000 });
  after(async () => {
    await display.stop?.();
  }, { timeout: 30000 });
  return display;
}

// Polls `probe` until it returns something other than undefined/false/null.
export async function until(probe, { timeoutMs = 15000, everyMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false && value !== null) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(everyMs);
  }
}

// An X tool on the display; resolves with its standard output.
export async function x(display, tool, args) {
  const { stdout } = await run(tool, args, { env: { ...process.env, DISPLAY: display.name }, timeout: 10000 });
  return stdout;
}

export async function startDisplay(options = {}) {
  try {
    return await startDisplayOnce(options);
  } catch (e) {
    // A display that does not come up is the machine's trouble, not the program's: one more try.
    console.error(`# display did not start (${e.message}), trying once more`);
    return startDisplayOnce(options);
  }
}

async function startDisplayOnce({ width = 1600, height = 1000 } = {}) {
  // Xvfb picks a free display number itself and writes it to the descriptor we give it.
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  trackProcess(xvfb, 'Xvfb');
  const display = { name: null, width, height, procs: [xvfb] };
  display.stop = async () => {
    for (const p of [...display.procs].reverse()) {
      if (p.exitCode !== null || p.signalCode !== null) continue;
      const gone = new Promise((r) => p.once('exit', r));
      p.kill('SIGTERM');
      if (!(await Promise.race([gone.then(() => true), sleep(5000)]))) p.kill('SIGKILL');
    }
  };
  let log = '';
  xvfb.stderr.on('data', (c) => { log += c; });
  try {
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error('Xvfb gave no display number within 15 s')), 15000);
      xvfb.stdio[3].on('data', (c) => {
        text += c;
        if (text.includes('\n')) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      xvfb.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`Xvfb ended (${code})`));
      });
    });
    display.name = `:${number}`;
    const wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: display.name }, stdio: ['ignore', 'ignore', 'pipe'] });
    wm.stderr.on('data', (c) => { log += c; });
    trackProcess(wm, 'openbox');
    display.procs.push(wm);
    // A failure that hangs on the window manager says whether it was still there.
    display.wmState = () => (wm.exitCode !== null ? `ended with code ${wm.exitCode}`
      : wm.signalCode !== null ? `was ended by ${wm.signalCode}` : 'is running');
    await until(async () => (await x(display, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).includes('window id'),
      { what: 'the window manager' });
    await settleKeyboard(display);
    return display;
  } catch (e) {
    await display.stop();
    throw new Error(`${e.message}\n${log}`);
  }
}

// The first key a test sends makes the server switch its keyboard to the test tools' own, and
// every client hears that the keyboard map changed: the window manager then drops its key grabs
// and makes them again, and a key that comes meanwhile (a test's Alt+F4) passes it by and reaches
// the window as a plain key. So one key goes first, and two desktop switches that the window
// manager handles only after that change, before any test sends its own.
async function settleKeyboard(display) {
  await x(display, 'xdotool', ['key', 'shift']);
  for (const desktop of [1, 0]) {
    await x(display, 'xdotool', ['set_desktop', String(desktop)]);
    await until(async () => (await x(display, 'xprop', ['-root', '_NET_CURRENT_DESKTOP'])).trim().endsWith(`= ${desktop}`),
      { what: `the window manager on desktop ${desktop}` });
  }
}

// A port that is free now and that nothing here can take before the desktop listens on it, a
// second or more later: the other tests' servers ask the system for any port, which it gives from
// its ephemeral range only, so this one comes from below that range. A debugging port that a
// test's zelvo-headless had taken answered the page's lookup with an empty 404 for two minutes.
async function unclaimedPort() {
  const [low] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  if (!(low > 11000)) return freePort();
  for (let tries = 0; tries < 100; tries++) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    const free = await new Promise((resolve) => {
      const srv = createServer();
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error(`no free port between 10000 and ${low}`);
}

// A folder with programs that stand in for system tools; each records its arguments, one
// call per line, in <name>.calls.
export function fakeTools(names) {
  const dir = tempDir('zelvo-tools-');
  for (const name of names) {
    const file = join(dir, name);
    writeFileSync(file, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${file}.calls'\n`);
    chmodSync(file, 0o755);
  }
  return {
    dir,
    calls(name) {
      try {
        return readFileSync(join(dir, `${name}.calls`), 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
  };
}

// Starts zelvo on the display. `port: null` leaves ZELVO_PORT unset (single-instance mode).
export async function startDesktop(display, options = {}) {
  if (!ZELVO) throw new Error('ZELVO_BUILD_DIR is not set: run the tests through ctest');
  if (!existsSync(ZELVO)) throw new Error(`${ZELVO} is missing: configure with -DZELVO_DESKTOP=ON`);
  const root = options.root ?? tempDir('zelvo-desktop-');
  const home = options.home ?? join(root, 'home');
  const dataDir = options.dataDir ?? join(root, 'data');
  const runtimeDir = join(root, 'run');
  mkdirSync(home, { recursive: true });
  mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  const port = options.port === null ? null : (options.port ?? (await unclaimedPort()));
  const debugPort = await unclaimedPort();
  const env = {
    PATH: options.path ?? process.env.PATH,
    LANG: 'C.UTF-8',
    DISPLAY: display.name,
    HOME: home,
    XDG_RUNTIME_DIR: runtimeDir,
    ZELVO_DATA_DIR: dataDir,
    // Tests only: the engine's sandbox cannot run as root, and the page is inspected here.
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    ZELVO_UPDATE: 'off',  // the desktop executable would ask the real update server
    QTWEBENGINE_CHROMIUM_FLAGS: QTWEBENGINE_FLAGS,
    ...SANITIZER_ENV,
    ...(port === null ? {} : { ZELVO_PORT: String(port) }),
    ...options.env,
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  const startedAt = Date.now();
  const proc = spawn(ZELVO, [], { env, stdio: ['ignore', 'ignore', 'pipe'], cwd: root });
  trackProcess(proc, 'zelvo');
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const z = {
    proc, pid: proc.pid, port: port ?? 7777, debugPort, home, dataDir, root, startedAt, exited,
    configDir: join(home, '.config', 'com.zelvo.desktop'),
    stderr: () => stderr,
    running: () => proc.exitCode === null && proc.signalCode === null,
    page: (timeoutMs) => pageSession(z, timeoutMs),
    async stop(signal = 'SIGTERM') {
      if (z.running()) proc.kill(signal);
      return exited;
    },
  };
  return z;
}

// The debugging session of the page shown in the main window.
// The web engine's first start is slow on a loaded machine: over a minute was seen on a fresh
// tree whose cores were all busy.
const SLOW_START_MS = 120000;

export async function pageSession(z, timeoutMs = SLOW_START_MS) {
  const target = await until(async () => {
    const res = await fetch(`http://127.0.0.1:${z.debugPort}/json/list`);
    const list = await res.json();
    return list.find((t) => t.type === 'page' && t.url.startsWith(`http://127.0.0.1:${z.port}/`));
  }, { timeoutMs, what: 'the page in the web view' });
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let nextId = 1;
  const pending = new Map();
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.error) p.reject(new Error(msg.error.message));
    else p.resolve(msg.result);
  });
  const send = (method, params = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, method, params }));
  });
  return {
    target,
    send,
    // The value of an expression in the page (promises awaited), as if the user had acted.
    async eval(expression) {
      const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, userGesture: true });
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
      return r.result.value;
    },
    // On a loaded machine the page's scripts alone can take longer than 15 s.
    async loaded() {
      const origin = `http://127.0.0.1:${z.port}`;
      return until(async () => (await this.eval(`location.origin === '${origin}' && document.readyState === 'complete'`)),
        { timeoutMs: SLOW_START_MS, what: 'the page load' });
    },
    close() { ws.close(); },
  };
}

// The shown X window with exactly this title (of this process when pid is given).
// As long as the page: the window shows only once the web engine has started.
export async function findWindow(display, title, pid, timeoutMs = SLOW_START_MS) {
  return until(async () => {
    const args = ['search', '--name', `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`];
    const ids = (await x(display, 'xdotool', args).catch(() => '')).split('\n').filter(Boolean);
    for (const id of ids) {
      if (pid !== undefined) {
        const owner = await x(display, 'xprop', ['-id', id, '_NET_WM_PID']).catch(() => '');
        if (!owner.includes(`= ${pid}`)) continue;
      }
      // Qt may make and drop a native window before the one it shows.
      if ((await windowInfo(display, id).catch(() => null))?.mapState === 'IsViewable') return id;
    }
    return undefined;
  }, { timeoutMs, what: `the window "${title}"` });
}

export async function windowExists(display, title, pid) {
  return findWindow(display, title, pid, 0).then(() => true, () => false);
}

// Position (inner area, on the screen), inner size and map state of a window.
export async function windowInfo(display, id) {
  const text = await x(display, 'xwininfo', ['-id', id]);
  const num = (label) => Number(text.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'),
    width: num('Width'), height: num('Height'),
    mapState: text.match(/Map State:\s+(\w+)/)[1],
  };
}

export async function netWmState(display, id) {
  return (await x(display, 'xprop', ['-id', id, '_NET_WM_STATE'])).trim();
}

export async function activeWindow(display) {
  return (await x(display, 'xdotool', ['getactivewindow'])).trim();
}

// A screenshot of the whole screen: saved as PNG at `file`, and returned as pixels.
export async function screenshot(display, file) {
  const env = { ...process.env, DISPLAY: display.name };
  const { stdout } = await run('import', ['-window', 'root', '-depth', '8', 'ppm:-'], {
    env, encoding: 'buffer', maxBuffer: 64 << 20, timeout: 20000,
  });
  await run('import', ['-window', 'root', file], { env, timeout: 20000 });
  return readPpm(stdout);
}

// Binary PPM (P6, 8 bits) as { width, height, at(x, y) -> [r, g, b] }.
export function readPpm(buf) {
  let pos = 0;
  const token = () => {
    while (/\s/.test(String.fromCharCode(buf[pos]))) pos++;
    const start = pos;
    while (!/\s/.test(String.fromCharCode(buf[pos]))) pos++;
    return buf.subarray(start, pos).toString('ascii');
  };
  if (token() !== 'P6') throw new Error('not a binary PPM');
  const width = Number(token());
  const height = Number(token());
  if (Number(token()) !== 255) throw new Error('not an 8-bit PPM');
  const data = buf.subarray(pos + 1);
  return {
    width, height,
    at(px, py) {
      const i = (py * width + px) * 3;
      return [data[i], data[i + 1], data[i + 2]];
    },
  };
}

// A process and all its descendants, from /proc.
export function processTree(pid) {
  const children = new Map();
  for (const entry of readdirSafe('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone meanwhile */ }
  }
  const tree = [];
  const visit = (p) => {
    tree.push(p);
    for (const c of children.get(p) ?? []) visit(c);
  };
  visit(pid);
  return tree;
}

// Resident memory of a process and all its descendants: { rssKiB, pssKiB, count }.
export function treeMemory(pid) {
  let rssKiB = 0, pssKiB = 0, count = 0;
  for (const p of processTree(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      rssKiB += Number(rollup.match(/^Rss:\s+(\d+)/m)[1]);
      pssKiB += Number(rollup.match(/^Pss:\s+(\d+)/m)[1]);
      count++;
    } catch { /* gone meanwhile */ }
  }
  return { rssKiB, pssKiB, count };
}

// CPU time (user + system, in clock ticks) of each process of the tree, by process id.
export function treeCpuTicks(pid) {
  const ticks = new Map();
  for (const p of processTree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks.set(p, Number(fields[11]) + Number(fields[12]));  // utime, stime
    } catch { /* gone meanwhile */ }
  }
  return ticks;
}

function readdirSafe(dir) {
  try {
    return readdirSync(dir);
  } catch {
    return [];
  }
}
