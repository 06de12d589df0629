// The window state file survives SIGKILL at any moment of the write that quitting makes: after
// each kill it holds a whole state, the one before unless the write had finished, and the next
// start opens the window at the size it holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, rmSync, statSync, watch } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { TITLE, displayForFile, findWindow, startDesktop, until, windowInfo } from '../lib/desktop.mjs';
import { slowSyncEnv, tempDir } from '../lib/zelvo.mjs';

const display = displayForFile();

// Each start costs seconds of web engine: fewer rounds than the state files of the core take.
const KILLS = Number(process.env.ZELVO_KILLS ?? 30);
// As there: one kill in ten of the planned ones must land while the write is under way.
const MID_WRITES = Math.ceil(KILLS / 10);
const FILE = '.window-state.json';
// A write of this small file takes microseconds on a tmpfs, less than a kill takes to arrive:
// in the rounds whose kill is aimed at its temporary file, its sync waits this long first.
const SYNC_MS = 300;
const KEYS = { width: 'number', height: 'number', x: 'number', y: 'number',
  maximized: 'boolean', visible: 'boolean', decorated: 'boolean', fullscreen: 'boolean' };

function wholeState(text) {
  const main = JSON.parse(text).main;
  assert.deepEqual(Object.keys(main), Object.keys(KEYS));
  for (const [key, type] of Object.entries(KEYS)) assert.equal(typeof main[key], type, key);
  return main;
}

test(`${FILE} is whole after ${KILLS} or more kills during the write at quit`, { timeout: 1500000 }, async (t) => {
  const root = tempDir('zelvo-desktop-kill-');
  const configDir = join(root, 'home', '.config', 'com.zelvo.desktop');
  const file = join(configDir, FILE);
  const slowSync = slowSyncEnv(FILE, SYNC_MS);
  const isTemporary = (name) => typeof name === 'string' && name.startsWith(`${FILE}.`) && name.includes('.tmp-');
  const quit = async (z) => {
    await findWindow(display, TITLE, z.pid);
    z.proc.kill('SIGTERM');
    return z.exited;
  };
  assert.deepEqual(await quit(await startDesktop(display, { root })), { code: 0, signal: null });

  let known = readFileSync(file, 'utf8');
  let inode = statSync(file).ino;
  let midWrite = 0;
  let replaced = 0;
  let round = 0;
  // In every other round the kill comes as the temporary file appears, with its sync slowed; in
  // the others it comes this many ms after SIGTERM, moved towards the write: later while kills
  // come before it, earlier while they come after it.
  let delay = 20;
  for (; round < KILLS || (midWrite < MID_WRITES && round < 4 * KILLS); round++) {
    const aimed = round % 2 === 0;
    const z = await startDesktop(display, { root, env: aimed ? slowSync : {} });
    try {
      const win = await findWindow(display, TITLE, z.pid);
      const saved = wholeState(known);
      const shown = await until(async () => {
        const info = await windowInfo(display, win);
        return info.width === saved.width && info.height === saved.height && info;
      }, { what: `round ${round}: the window at the saved size ${saved.width}x${saved.height}` });
      assert.equal(shown.mapState, 'IsViewable');

      if (aimed) {
        const watcher = watch(configDir);
        const writeStart = new Promise((resolve) => watcher.on('change', (_, name) => isTemporary(name) && resolve(true)));
        z.proc.kill('SIGTERM');
        const began = await Promise.race([writeStart, z.exited.then(() => false)]);
        z.proc.kill('SIGKILL');
        watcher.close();
        assert.ok(began, `round ${round}: the application ended before its write of ${FILE} began`);
      } else {
        z.proc.kill('SIGTERM');
        await sleep(delay * (0.5 + Math.random()));
        z.proc.kill('SIGKILL');
      }
      await z.exited;
    } finally {
      if (z.running()) z.proc.kill('SIGKILL');
      await z.exited;
      rmSync(`/tmp/cc-socks/${z.pid}.sock`, { force: true });
    }

    // The write's temporary file outlived the process: the kill came in the middle of it.
    const temporary = readdirSync(configDir).filter(isTemporary);
    for (const name of temporary) rmSync(join(configDir, name));
    const text = readFileSync(file, 'utf8');
    wholeState(text);
    const now = statSync(file).ino;
    if (temporary.length > 0) {
      midWrite++;
    } else if (now !== inode) {
      replaced++;
      if (!aimed) delay *= 0.7;
    } else if (!aimed) {
      delay = delay * 1.5 + 2;
    }
    if (now === inode) assert.equal(text, known, `round ${round}: the file changed without a finished write`);
    known = text;
    inode = now;
  }
  t.diagnostic(`${FILE}: ${round} kills; ${midWrite} landed while a temporary file existed, ` +
    `${replaced} after the write had replaced the file`);
  assert.ok(midWrite >= MID_WRITES, `only ${midWrite} of ${round} kills landed in the middle of the write`);
  assert.ok(replaced > 0, 'no kill came after a finished write');
  rmSync(root, { recursive: true, force: true });
});
