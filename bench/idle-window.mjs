// What the idle window costs next to a browser: the zelvo process tree with its window, then a
// bare `chromium --app` window on the same page in the same state, on one display. Prints the
// CPU seconds each tree spends per 10 s with nothing happening, their proportional memory (PSS)
// and both ratios (zelvo / chromium). Figures only; never fails on them. Each tree is measured
// for 30 s: an idle tree spends a few dozen clock ticks per 10 s, so over 10 s the ratio swung
// from 0.8 to 1.5 between runs of the same build.
//
//   ZELVO_BUILD_DIR=build node bench/idle-window.mjs [seconds=30]
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { ZELVO, pageSession, startDesktop, startDisplay, treeCpuTicks, treeMemory, until } from '../tests/lib/desktop.mjs';
import { freePort, tempDir } from '../tests/lib/zelvo.mjs';

if (!ZELVO || !existsSync(ZELVO)) {
  console.log('idle window: skipped, no zelvo executable was built');
  process.exit(0);
}

const SECONDS = Number(process.argv[2] ?? 30);
const SETTLE_MS = 5000;  // start-up work (page load, first events) is over by then
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const CHROMIUM = '/usr/bin/chromium';

// CPU seconds of the tree over the window, scaled to 10 s, and its PSS at the end.
async function measure(pid) {
  const before = treeCpuTicks(pid);
  const started = performance.now();
  await sleep(SECONDS * 1000);
  const after = treeCpuTicks(pid);
  const elapsed = (performance.now() - started) / 1000;
  let ticks = 0;
  for (const [p, t] of after) ticks += t - (before.get(p) ?? 0);
  return { cpuPer10s: (ticks / TICKS_PER_SECOND) * (10 / elapsed), pssMiB: treeMemory(pid).pssKiB / 1024 };
}

// What the page shows, so both windows are compared in the same state.
const SHOWN = `JSON.stringify([document.getElementById('activity').textContent,
  document.getElementById('banner').hidden ? null : document.getElementById('banner-body').textContent,
  document.getElementById('empty').hidden ? null : document.getElementById('empty').textContent])`;

const display = await startDisplay();
let z, chromium;
try {
  z = await startDesktop(display);
  const page = await z.page(30000);
  await page.loaded();
  const url = page.target.url;
  await sleep(SETTLE_MS);
  const shown = await page.eval(SHOWN);
  const software = z.stderr().match(/OpenGL renderer: (.*)\), drawing with the software scene graph/);
  const ours = await measure(z.pid);

  // The same page with the same token, served by the same running copy.
  const debugPort = await freePort();
  const profile = tempDir('zelvo-bench-chromium-');
  chromium = spawn(CHROMIUM, [
    `--app=${url}`, `--user-data-dir=${profile}`, `--remote-debugging-port=${debugPort}`,
    '--no-first-run', '--no-default-browser-check', '--window-size=1200,800',
    ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
  ], { env: { ...process.env, DISPLAY: display.name }, stdio: 'ignore' });
  const browserPage = await pageSession({ debugPort, port: z.port }, 30000);
  await browserPage.loaded();
  await sleep(SETTLE_MS);
  const browserShown = await until(async () => ((await browserPage.eval(SHOWN)) === shown ? shown : null),
    { what: 'the browser page in the same state' });
  const theirs = await measure(chromium.pid);
  page.close();
  browserPage.close();

  console.log(`display ${display.name}, window drawn ${software ? `by the software scene graph (OpenGL here: ${software[1]})` : 'through OpenGL'}; ` +
    `idle for ${SECONDS} s after ${SETTLE_MS / 1000} s to settle`);
  console.log(`page state: ${browserShown}`);
  console.log(`zelvo tree:        ${ours.cpuPer10s.toFixed(2)} CPU s per 10 s, PSS ${ours.pssMiB.toFixed(0)} MiB`);
  console.log(`chromium --app:    ${theirs.cpuPer10s.toFixed(2)} CPU s per 10 s, PSS ${theirs.pssMiB.toFixed(0)} MiB`);
  console.log(`ratio zelvo/chromium: CPU ${(ours.cpuPer10s / theirs.cpuPer10s).toFixed(2)}, ` +
    `PSS ${(ours.pssMiB / theirs.pssMiB).toFixed(2)} (target: both at most 1.0)`);
} finally {
  if (chromium && chromium.exitCode === null) {
    const gone = new Promise((r) => chromium.once('exit', r));
    chromium.kill('SIGTERM');
    await Promise.race([gone, sleep(5000).then(() => chromium.kill('SIGKILL'))]);
  }
  await z?.stop();
  await display.stop();
}
