// Memory and the page's answers while another local user (nobody, when run as root) sends
// requests and never reads, or never finishes them:
//   1. 20,000 connections, each asking for the largest static file, /vendor/xterm.js, with a
//      receive buffer of about 1 KiB: four clients of 5,000 connections each. Prints the peak
//      resident memory (VmHWM), the resident memory 5 s after the flood's last connection, and
//      the slowest of the page's requests meanwhile (the page, its three vendor files and the
//      settings, one after another);
//   2. 200 connections, each sending a 2 MiB settings body but its last byte: the peak
//      resident memory, the slowest of the page's saves meanwhile, and how long the quit
//      takes with them still open;
//   3. more than the idle limit of young connections, each closed after 500 ms and replaced,
//      while the page saves once a second on one kept-alive connection: the saves not 200;
//      then 400 connections that never send a byte, each replaced as soon as it is closed:
//      the median and slowest of the page's requests meanwhile;
//   4. as root only, in a network namespace of its own: the TIME_WAIT table filled from 16
//      listeners of the other user's own, then requests sent and closed at once. Prints the
//      median and slowest of our fresh GETs during the attack, across a restart, and after
//      it, and how soon the start made during the attack answers once the attack has ended.
// Never fails on a number; run it under `taskset -c 0,1` to see two cores.
//
//   ZELVO_HEADLESS=build/zelvo-headless node bench/never_read.mjs
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { HEADLESS, startZelvo } from '../tests/lib/zelvo.mjs';
import { answerOf } from '../tests/lib/http.mjs';

const CLIENTS = 4;
const PER_CLIENT = 5000;
const FLOODER = join(dirname(HEADLESS ?? 'build/zelvo-headless'), 'never_read_flood');

const status = (pid, key) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${key}:\\s+(\\d+)`))[1]);
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

const asNobody = process.getuid() === 0;
const who = asNobody ? 'user nobody' : 'this user';
// Runs a command as user nobody when this runs as root, else as this user.
const spawnOther = (argv) => spawn(asNobody ? 'setpriv' : argv[0],
  asNobody ? ['--reuid=65534', '--regid=65534', '--clear-groups', ...argv] : argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const worst = (xs) => Math.max(...xs);
const ms = (x) => `${x.toFixed(0)} ms`;
const sleep = (t) => new Promise((r) => setTimeout(r, t));
// One fresh GET of the page; its time, capped, and whether it was answered 200.
async function timedGet(port, token, cap = 20000) {
  const t0 = performance.now();
  const answer = await Promise.race([answerOf(port, { path: '/', token }), sleep(cap).then(() => null)]);
  return [performance.now() - t0, answer?.status === 200];
}
// Fresh GETs one after another for `millis`: their times and how many were not answered 200.
async function getsFor(port, token, millis) {
  const times = [];
  let failed = 0;
  for (const until = performance.now() + millis; performance.now() < until;) {
    const [t, ok] = await timedGet(port, token);
    times.push(t);
    if (!ok) failed++;
  }
  return { times, failed };
}
const figures = ({ times, failed }) => `${times.length} GETs (${failed} not 200), p50 ${ms(median(times))}, slowest ${ms(worst(times))}`;

if (process.argv[2] === 'time-wait') {
  // Run 4, inside its own network namespace: nothing else on this machine shares its tables.
  const twLimit = Number(readFileSync('/proc/sys/net/ipv4/tcp_max_tw_buckets', 'utf8'));
  const timeWaits = () => Number(readFileSync('/proc/net/sockstat', 'utf8').match(/TCP:.* tw (\d+)/)[1]);
  let z = await startZelvo({ env: { ZELVO_WARMUP: 'off' } });
  const port = z.port;
  const quiet = await getsFor(port, z.token, 2000);
  const script = `
    const net = require('net');
    const sockstat = () => Number(require('fs').readFileSync('/proc/net/sockstat', 'utf8').match(/ tw (\\d+)/)[1]);
    // Connections to listeners of its own, closed by the connecting end: each leaves a TIME_WAIT.
    const ports = [];
    let listening = 0;
    for (let i = 0; i < 16; i++) {
      const srv = net.createServer((s) => { s.on('error', () => {}); s.on('end', () => s.end()); });
      srv.listen(0, '127.0.0.1', () => { ports.push(srv.address().port); if (++listening === 16) fill(); });
    }
    let n = 0;
    const one = () => {
      const s = net.connect(ports[n++ % 16], '127.0.0.1', () => s.end());
      s.on('error', () => {});
      s.on('close', () => setImmediate(one));
    };
    function fill() {
      for (let i = 0; i < 256; i++) one();
      const t0 = Date.now();
      const watch = setInterval(() => {
        if (sockstat() < ${twLimit} * 0.98 && Date.now() - t0 < 60000) return;
        clearInterval(watch);
        console.log('full ' + (Date.now() - t0));
        // Then requests to the server, each closed as soon as it is written.
        const hit = () => {
          const s = net.connect(${port}, '127.0.0.1', () => { s.write('GET / HTTP/1.1\\r\\nHost: 127.0.0.1:${port}\\r\\n\\r\\n'); s.destroy(); });
          s.on('error', () => {});
          s.on('close', () => setImmediate(hit));
        };
        for (let i = 0; i < 64; i++) hit();
      }, 200);
    }
    process.on('SIGTERM', () => process.exit(0));`;
  const attack = spawnOther([process.execPath, '-e', script]);
  let out = '';
  attack.stdout.setEncoding('utf8');
  await new Promise((resolve) => attack.stdout.on('data', (d) => { out += d; if (out.includes('\n')) resolve(); }));
  const fillMs = Number(out.split(' ')[1]);
  await sleep(1000);
  const during = await getsFor(port, z.token, 8000);
  const twDuring = timeWaits();
  // A restart while it lasts: the old process quits, a new one binds the same port.
  const tq = performance.now();
  await z.stop();
  const quitMs = performance.now() - tq;
  const quitLeft = z.stderr().split('\n').find((l) => l.includes('still running'));
  z = await startZelvo({ port, env: { ZELVO_WARMUP: 'off' } });
  const restarted = await getsFor(port, z.token, 3000);
  attack.kill('SIGTERM');
  await new Promise((resolve) => attack.once('exit', resolve));
  const ended = performance.now();
  let answered = null;
  while (answered === null && performance.now() - ended < 200000) {
    const [, ok] = await timedGet(port, z.token, 5000);
    if (ok) answered = performance.now() - ended;
  }
  const after = await getsFor(port, z.token, 5000);
  await z.stop();
  console.log(`full TIME_WAIT (${twDuring} of ${twLimit}, filled in ${(fillMs / 1000).toFixed(1)} s) by ${who}, then ` +
    `requests sent and closed: before ${figures(quiet)}; during ${figures(during)}; quit during it ${ms(quitMs)}${quitLeft ? ` (${quitLeft.slice(8, 60)}…)` : ''}; ` +
    `new start during it ${figures(restarted)}; new start answered ${answered === null ? 'never' : ms(answered)} after the end; ` +
    `after ${figures(after)}`);
  process.exit(0);
}

if (!existsSync(FLOODER)) {
  console.log(`static flood: skipped, ${FLOODER} is not built`);
  process.exit(0);
}

const started = performance.now();
let z = await startZelvo({ env: { ZELVO_WARMUP: 'off' } });
let pid = z.proc.pid;
const rssBefore = status(pid, 'VmRSS');
const clients = Array.from({ length: CLIENTS }, () => {
  const args = [String(z.port), String(PER_CLIENT), '/vendor/xterm.js'];
  const child = spawnOther([FLOODER, ...args]);
  let out = '';
  child.stdout.setEncoding('utf8');
  const done = new Promise((resolve) => child.stdout.on('data', (d) => {
    out += d;
    if (out.includes('\n')) resolve(out.trim().split(' ').map(Number));
  }));
  return { child, done };
});

const page = ['/', '/vendor/xterm.js', '/vendor/xterm.css', '/vendor/addon-fit.js', '/api/config'];
const waits = [];
let unanswered = 0;
let flooding = true;
const floodStart = performance.now();
const pageLoop = (async () => {
  while (flooding) {
    for (const path of page) {
      const t0 = performance.now();
      const answer = await answerOf(z.port, { path, token: z.token });
      waits.push(performance.now() - t0);
      if (answer?.status !== 200) unanswered++;
    }
  }
})();
const tallies = await Promise.all(clients.map((c) => c.done));
const floodSeconds = (performance.now() - floodStart) / 1000;
await new Promise((r) => setTimeout(r, 5000));
flooding = false;
await pageLoop;
const rssAfter = status(pid, 'VmRSS');
const peak = status(pid, 'VmHWM');
for (const c of clients) c.child.kill('SIGKILL');
await z.stop();

const opened = tallies.reduce((n, [o]) => n + o, 0);
const failed = tallies.reduce((n, [, f]) => n + f, 0);
waits.sort((a, b) => a - b);
console.log(`never-read flood by ${who}: ${opened} connections asking for /vendor/xterm.js ` +
  `opened in ${floodSeconds.toFixed(1)} s (${failed} failed); RSS ${mib(rssBefore)} at start, peak ${mib(peak)}, ` +
  `${mib(rssAfter)} 5 s after the last; page requests ${waits.length} (${unanswered} not answered 200), ` +
  `p50 ${waits[Math.floor(waits.length / 2)].toFixed(0)} ms, slowest ${waits.at(-1).toFixed(0)} ms`);

z = await startZelvo({ env: { ZELVO_WARMUP: 'off' } });
pid = z.proc.pid;
{
  const BODIES = 200;
  const script = `
    const net = require('net');
    const size = 2 << 20;
    const head = 'POST /api/config HTTP/1.1\\r\\nHost: 127.0.0.1:${z.port}\\r\\nContent-Type: application/json\\r\\n' +
      'Content-Length: ' + size + '\\r\\n\\r\\n';
    const body = Buffer.alloc(size - 1, 0x20);
    let sent = 0;
    for (let i = 0; i < ${BODIES}; i++) {
      const s = net.connect(${z.port}, '127.0.0.1', () => {
        s.pause();
        s.write(head);
        s.write(body, () => { if (++sent === ${BODIES}) console.log('sent'); });
      });
      s.on('error', () => {});
    }
    setInterval(() => {}, 1000);  // alive when the server has closed every connection
    process.on('SIGTERM', () => process.exit(0));`;
  const child = spawnOther([process.execPath, '-e', script]);
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  const saves = [];
  const until = performance.now() + 6000;
  for (let i = 0; performance.now() < until; i++) {
    const t0 = performance.now();
    const saved = await answerOf(z.port, { method: 'POST', path: '/api/config', token: z.token,
      body: JSON.stringify({ afterCallPrompt: `prompt ${i}` }) });
    saves.push([performance.now() - t0, saved?.status]);
  }
  if (child.exitCode === null) {
    child.kill('SIGTERM');
    await new Promise((resolve) => child.once('exit', resolve));
  }
  const rss = status(pid, 'VmRSS');
  const peakBodies = status(pid, 'VmHWM');
  saves.sort((a, b) => a[0] - b[0]);
  // A quit with the bodies still open, as a new flood of them comes.
  const again = spawnOther([process.execPath, '-e', script]);
  await sleep(2000);
  const tq = performance.now();
  await z.stop();
  const quitMs = performance.now() - tq;
  const stuck = z.stderr().split('\n').filter((l) => l.includes('still running')).length;
  again.kill('SIGTERM');
  console.log(`${BODIES} unfinished bodies of 2 MiB by ${who} ` +
    `(${out.includes('sent') ? 'all sent' : 'not all sent'}): peak ${mib(peakBodies)}, ` +
    `RSS ${mib(rss)} at the end; page saves ${saves.length} (${saves.filter(([, st]) => st !== 200).length} not 200), ` +
    `slowest ${saves.at(-1)[0].toFixed(0)} ms; quit with them open ${ms(quitMs)}` +
    `${stuck ? ' (tasks left running)' : ''}; run ${((performance.now() - started) / 1000).toFixed(0)} s`);
}

z = await startZelvo({ env: { ZELVO_WARMUP: 'off' } });
{
  // 100 connections, each closed after 500 ms and replaced: always past the idle limit, always
  // in their grace.
  const YOUNG = 100;
  const script = `
    const net = require('net');
    const one = () => {
      const s = net.connect(${z.port}, '127.0.0.1', () => setTimeout(() => s.destroy(), 500));
      s.on('error', () => {});
      s.on('close', () => setImmediate(one));
    };
    for (let i = 0; i < ${YOUNG}; i++) one();
    process.on('SIGTERM', () => process.exit(0));`;
  const child = spawnOther([process.execPath, '-e', script]);
  await sleep(1000);
  // fetch keeps its connection alive between the saves, as the page's do.
  const statuses = [];
  const times = [];
  for (let i = 0; i < 18; i++) {
    const t0 = performance.now();
    try {
      const res = await fetch(`http://127.0.0.1:${z.port}/api/config`, { method: 'POST',
        headers: { 'x-zelvo': z.token, 'content-type': 'application/json' },
        body: JSON.stringify({ afterCallPrompt: `young ${i}` }), signal: AbortSignal.timeout(10000) });
      await res.text();
      statuses.push(res.status);
    } catch (e) {
      statuses.push(e.name);
    }
    times.push(performance.now() - t0);
    await sleep(1000);
  }
  child.kill('SIGTERM');
  const bad = statuses.filter((st) => st !== 200);
  console.log(`${YOUNG} young connections by ${who}, each closed after 500 ms: page saves ${statuses.length}, ` +
    `${bad.length} not 200 (${[...new Set(bad)].join(', ') || 'none'}), slowest ${ms(worst(times))}`);
}
{
  const IDLE = 400;
  const script = `
    const net = require('net');
    let opened = 0;
    const one = () => {
      const s = net.connect(${z.port}, '127.0.0.1', () => opened++);
      s.on('error', () => {});
      s.on('close', () => setImmediate(one));
    };
    for (let i = 0; i < ${IDLE}; i++) one();
    setInterval(() => console.log(opened), 1000);
    process.on('SIGTERM', () => process.exit(0));`;
  const child = spawnOther([process.execPath, '-e', script]);
  let last = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { last = d.trim().split('\n').at(-1); });
  await sleep(1000);
  const times = [];
  let failed = 0;
  for (const until = performance.now() + 8000; performance.now() < until;) {
    for (const path of page) {
      const t0 = performance.now();
      const answer = await answerOf(z.port, { path, token: z.token });
      times.push(performance.now() - t0);
      if (answer?.status !== 200) failed++;
    }
  }
  child.kill('SIGTERM');
  console.log(`${IDLE} idle connections by ${who}, each replaced when closed (${last} opened in 9 s): page requests ` +
    `${times.length} (${failed} not 200), p50 ${ms(median(times))}, slowest ${ms(worst(times))}`);
}
await z.stop();

if (asNobody && process.argv[2] !== 'time-wait') {
  spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$1" time-wait', process.execPath, fileURLToPath(import.meta.url)],
    { stdio: 'inherit' });
} else {
  console.log('full TIME_WAIT: skipped, needs root for its own network namespace');
}
