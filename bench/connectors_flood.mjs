// Resident memory of the process while the login shell behind a connectors listing prints
// without end: the start-up listing and one GET /api/connectors run through such a shell.
// Prints figures; never fails on a number. Stops the process early past 2 GiB.
//
//   ZELVO_HEADLESS=build/zelvo-headless node bench/connectors_flood.mjs
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startZelvo, tempDir } from '../tests/lib/zelvo.mjs';
import { rawRequest } from '../tests/lib/http.mjs';

const LIMIT_KIB = 2 * 1024 * 1024;
const status = (pid, key) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${key}:\\s+(\\d+)`))[1]);
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

const dir = tempDir('zelvo-flood-');
const shell = join(dir, 'flood-shell');
writeFileSync(shell, '#!/bin/sh\nwhile :; do echo "shell start-up: printing without end, line after line"; done\n');
chmodSync(shell, 0o755);

const z = await startZelvo({ env: { SHELL: shell } });
const pid = z.proc.pid;
const start = status(pid, 'VmRSS');
let peak = start;
let stopped = false;
const sampler = setInterval(() => {
  try {
    peak = Math.max(peak, status(pid, 'VmRSS'));
    if (peak > LIMIT_KIB && !stopped) {
      stopped = true;
      z.proc.kill('SIGKILL');
    }
  } catch { /* it has gone */ }
}, 100);

const t0 = performance.now();
const reply = await rawRequest(z.port, {
  path: '/api/connectors',
  headers: { Host: `127.0.0.1:${z.port}`, 'x-zelvo': z.token },
}).catch((e) => ({ status: `no answer (${e.code ?? e.message})`, body: Buffer.alloc(0) }));
const seconds = ((performance.now() - t0) / 1000).toFixed(1);
clearInterval(sampler);
if (!stopped) peak = Math.max(peak, status(pid, 'VmHWM'));
console.log(`connectors listing through a shell that prints without end: status ${reply.status} after ${seconds} s, ` +
  `body ${reply.body.toString().slice(0, 200)}`);
console.log(`resident memory: ${mib(start)} at start, peak ${mib(peak)}${stopped ? ' (stopped past 2 GiB)' : ''}`);
await z.stop();
