// Memory and the page's answers while another local user (nobody, when run as root) sends
// requests and never reads, or never finishes them:
//   1. 20,000 connections, each asking for the largest static file, /vendor/xterm.js, with a
//      receive buffer of about 1 KiB: four clients of 5,000 connections each. Prints the peak
//      resident memory (VmHWM), the resident memory 5 s after the flood's last connection, and
//      the slowest of the page's requests meanwhile (the page, its three vendor files and the
//      settings, one after another);
//   2. 200 connections, each sending a 2 MiB settings body but its last byte: the peak
//      resident memory, and the slowest of the page's saves meanwhile.
// Never fails on a number; run it under `taskset -c 0,1` to see two cores.
//
//   ZELVO_HEADLESS=build/zelvo-headless node bench/never_read.mjs
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { HEADLESS, startZelvo } from '../tests/lib/zelvo.mjs';
import { answerOf } from '../tests/lib/http.mjs';

const CLIENTS = 4;
const PER_CLIENT = 5000;
const FLOODER = join(dirname(HEADLESS ?? 'build/zelvo-headless'), 'never_read_flood');

const status = (pid, key) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${key}:\\s+(\\d+)`))[1]);
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

if (!existsSync(FLOODER)) {
  console.log(`static flood: skipped, ${FLOODER} is not built`);
  process.exit(0);
}

const started = performance.now();
let z = await startZelvo({ env: { ZELVO_WARMUP: 'off' } });
let pid = z.proc.pid;
const rssBefore = status(pid, 'VmRSS');
const asNobody = process.getuid() === 0;
const who = asNobody ? 'user nobody' : 'this user';
// Runs a command as user nobody when this runs as root, else as this user.
const spawnOther = (argv) => spawn(asNobody ? 'setpriv' : argv[0],
  asNobody ? ['--reuid=65534', '--regid=65534', '--clear-groups', ...argv] : argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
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
  console.log(`${BODIES} unfinished bodies of 2 MiB by ${who} ` +
    `(${out.includes('sent') ? 'all sent' : 'not all sent'}): peak ${mib(peakBodies)}, ` +
    `RSS ${mib(rss)} at the end; page saves ${saves.length} (${saves.filter(([, st]) => st !== 200).length} not 200), ` +
    `slowest ${saves.at(-1)[0].toFixed(0)} ms; run ${((performance.now() - started) / 1000).toFixed(0)} s`);
}
await z.stop();
