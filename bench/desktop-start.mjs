// Prints how long the desktop window takes from start to the page having loaded, and the
// resident memory of the zelvo process tree once it has. Figures only; never fails on them.
//
//   ZELVO_BUILD_DIR=build node bench/desktop-start.mjs [runs]
import { existsSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { ZELVO, startDesktop, startDisplay, treeMemory } from '../tests/lib/desktop.mjs';
import { spread } from './lib/spread.mjs';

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

console.log(`runs: ${runs}`);
console.log(`start -> page loaded: ${spread(loadMs, 'ms', 0)}`);
console.log(`process tree after load: ${spread(procs, 'processes', 0)}`);
console.log(`  resident (sum of RSS): ${spread(rss, 'MiB', 0)}`);
console.log(`  proportional (sum of PSS): ${spread(pss, 'MiB', 0)}`);
