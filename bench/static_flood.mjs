// Memory and the page's answers while another local user (nobody, when run as root) opens
// 20,000 connections, each asking for the largest static file, /vendor/xterm.js, with a
// receive buffer of about 1 KiB, and never reads: four clients of 5,000 connections each.
// Prints the peak resident memory (VmHWM), the resident memory 5 s after the flood's last
// connection, and the slowest of the page's requests meanwhile (the page, its three vendor
// files and the settings, one after another). Never fails on a number; run it under
// `taskset -c 0,1` to see two cores.
//
//   ZELVO_HEADLESS=build/zelvo-headless node bench/static_flood.mjs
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
const z = await startZelvo({ env: { ZELVO_WARMUP: 'off' } });
const pid = z.proc.pid;
const rssBefore = status(pid, 'VmRSS');
const asNobody = process.getuid() === 0;
const clients = Array.from({ length: CLIENTS }, () => {
  const args = [String(z.port), String(PER_CLIENT), '/vendor/xterm.js'];
  const argv = asNobody ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', FLOODER, ...args] : [FLOODER, ...args];
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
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
console.log(`never-read flood by ${asNobody ? 'user nobody' : 'this user'}: ${opened} connections asking for /vendor/xterm.js ` +
  `opened in ${floodSeconds.toFixed(1)} s (${failed} failed); RSS ${mib(rssBefore)} at start, peak ${mib(peak)}, ` +
  `${mib(rssAfter)} 5 s after the last; page requests ${waits.length} (${unanswered} not answered 200), ` +
  `p50 ${waits[Math.floor(waits.length / 2)].toFixed(0)} ms, slowest ${waits.at(-1).toFixed(0)} ms; ` +
  `run ${((performance.now() - started) / 1000).toFixed(0)} s`);
