// Prints how long the desktop window takes from start to the page having loaded, and the
// resident memory of the zelvo process tree once it has. Figures only; never fails on them.
//
//   ZELVO_BUILD_DIR=build node bench/desktop-start.mjs [runs]
import { existsSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { ZELVO, startDesktop, startDisplay, treeMemory } from '../tests/lib/desktop.mjs';

if (!ZELVO || !existsSync(ZELVO)) {
  console.log('desktop start: skipped, no zelvo executable was built');
  process.exit(0);
}

const runs = Number(process.argv[2] ?? 5);
const display = await startDisplay();
const loadMs = [], rss = [], pss = [], procs = [];
try {
  for (let i = 0; i < runs; i++) {
    const z = await startDesktop(display);
    const page = await z.page(30000);
    await page.loaded();
    const loadedAt = await page.eval(
      `performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd`);
    loadMs.push(loadedAt - z.startedAt);
    await sleep(2000);  // let the engine settle before measuring
    const mem = treeMemory(z.pid);
    rss.push(mem.rssKiB / 1024);
    pss.push(mem.pssKiB / 1024);
    procs.push(mem.count);
    page.close();
    await z.stop();
  }
} finally {
  await display.stop();
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs, unit) => `median ${median(xs).toFixed(0)} ${unit} (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)})`;
console.log(`runs: ${runs}`);
console.log(`start -> page loaded: ${fmt(loadMs, 'ms')}`);
console.log(`process tree after load: ${median(procs)} processes`);
console.log(`  resident (sum of RSS): ${fmt(rss, 'MiB')}`);
console.log(`  proportional (sum of PSS): ${fmt(pss, 'MiB')}`);
