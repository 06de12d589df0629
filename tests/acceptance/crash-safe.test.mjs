// State files survive SIGKILL at any moment of a write: after each kill the file holds one of the
// contents that a finished write leaves, never a broken one, and the next start reads it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync, statSync, watch } from 'node:fs';
import { join } from 'node:path';
import { slowSyncEnv, startZelvo, tempDir } from '../lib/zelvo.mjs';
import { waitUntil } from '../lib/standin.mjs';

const KILLS = Number(process.env.ZELVO_KILLS ?? 100);
// A kill proves something only when it lands while a write is under way: at least one in ten
// of them must, and when the machine's timing gives fewer, more rounds run, up to four times
// as many.
const MID_WRITES = Math.ceil(KILLS / 10);
// On a tmpfs a write takes microseconds, less than a kill takes to arrive: each sync of a
// temporary file waits this long, so that the kills aimed at a write land in it.
const SYNC_MS = 30;

// Two settings that differ in every field, long enough that a write takes more than one call.
const SETTINGS = ['a', 'b'].map((tag, i) => ({
  context: `${tag} `.repeat(20000 + i * 5000),
  connectors: [],
  docsSites: [`https://docs-${tag}.example.com`],
  model: ['sonnet', 'haiku'][i],
  effort: ['low', 'high'][i],
  afterCallEnabled: i === 0,
  afterCallPrompt: `prompt ${tag}`,
}));

async function api(z, method, body) {
  const res = await fetch(`http://127.0.0.1:${z.port}/api/config`, {
    method,
    headers: { 'x-zelvo': z.token, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, value: await res.json() };
}

// Each state file: what changes it (the i-th change; `ui` is a /ui page) and how many writers
// change it at once, how to tell that a change is done, and what the running application shows
// of the file it read at start.
const FILES = [
  {
    file: 'config.json',
    // Saves take turns, so a save always waits while one writes.
    writers: 4,
    async change(z, ui, i) { await api(z, 'POST', SETTINGS[i % 2]); },
    async settled() {},
    async shown(z) { return (await api(z, 'GET')).value; },
    read: (text) => JSON.parse(text),
  },
  {
    file: 'ui-state.json',
    change(z, ui) { ui.send({ type: 'pin' }); },
    settled: (ui) => ui.next((e) => e.type === 'pin', 15000),
    async shown(z, ui) { return (await ui.next((e) => e.type === 'pin', 15000)).on; },
    read: (text) => JSON.parse(text).pinned,
  },
  {
    file: 'audio.json',
    change(z, ui, i) { ui.send({ type: 'language', language: ['fr-FR', 'de-DE'][i % 2] }); },
    settled: (ui) => ui.next((e) => e.type === 'audio', 15000),
    async shown(z, ui) {
      const e = await ui.next((e) => e.type === 'audio', 15000);
      return { language: e.language, languages: e.languages };
    },
    read: (text) => JSON.parse(text),
  },
  {
    file: 'update.json',
    change(z, ui, i) { ui.send({ type: 'set-beta', on: i % 2 === 0 }); },
    settled: (ui) => ui.next((e) => e.type === 'update', 15000),
    async shown(z, ui) { return (await ui.next((e) => e.type === 'update', 15000)).beta; },
    read: (text) => JSON.parse(text).beta,
  },
];

// The files are independent, so they take their kills side by side.
test(`each state file is whole after ${KILLS} or more kills during writes`, { concurrency: true }, async (t) => {
  await Promise.all(FILES.map((kind) => t.test(kind.file, async (t) => {
    const root = tempDir('zelvo-kill-');
    const dataDir = join(root, 'data');
    const home = join(root, 'home');
    const file = join(dataDir, kind.file);
    const isTemporary = (name) => typeof name === 'string' && name.startsWith(`${kind.file}.`) && name.includes('.tmp-');
    const env = { ZELVO_WARMUP: 'off', SHELL: '/bin/false', ...slowSyncEnv(kind.file, SYNC_MS) };
    try {
      // The exact bytes that finished changes leave.
      const texts = new Set();
      const first = await startZelvo({ dataDir, home, env, keepFiles: true });
      const ui = await first.connectUi();
      await ui.next((e) => e.type === 'replay');
      ui.events.length = 0;  // the latest events of the snapshot say nothing of the changes below
      for (let i = 0; i < 4; i++) {
        const done = kind.settled(ui);
        await kind.change(first, ui, i);
        await done;
        texts.add(readFileSync(file, 'utf8'));
      }
      ui.close();
      await first.stop();

      let known = readFileSync(file, 'utf8');
      let midWrite = 0;
      let round = 0;
      for (; round < KILLS || (midWrite < MID_WRITES && round < 4 * KILLS); round++) {
        const z = await startZelvo({ dataDir, home, env, keepFiles: true });
        const page = await z.connectUi();
        assert.deepEqual(await kind.shown(z, page), kind.read(known), `round ${round}: the start read what the file holds`);
        // Changes one after another (from several writers where each waits for its reply);
        // the kill lands at a random moment among them once the first write has finished, or,
        // in every other round, as a write begins: where a change takes long next to its write
        // (as under the sanitizers) random kills seldom land in one.
        const inode = statSync(file).ino;
        const watcher = watch(dataDir);
        const writeStart = new Promise((resolve) => watcher.on('change', (_, name) => isTemporary(name) && resolve()));
        let stop = false;
        const changing = Array.from({ length: kind.writers ?? 1 }, async (_, w) => {
          for (let i = round + w; !stop; i += kind.writers ?? 1) {
            try { await kind.change(z, page, i); } catch { return; }  // the kill cuts it short
            await new Promise((r) => setImmediate(r));
          }
        });
        if (round % 2 === 0) {
          await waitUntil(() => statSync(file).ino !== inode, 15000, `round ${round}: a write of ${kind.file}`);
          await new Promise((r) => setTimeout(r, Math.random() * 40));
        } else {
          await Promise.race([writeStart, new Promise((_, reject) =>
            setTimeout(() => reject(new Error(`round ${round}: no write of ${kind.file} began`)), 15000))]);
        }
        stop = true;
        z.proc.kill('SIGKILL');
        watcher.close();
        await z.exited;
        await Promise.all(changing);
        page.close();
        rmSync(`/tmp/cc-socks/${z.proc.pid}.sock`, { force: true });

        // A write's temporary file that outlived the process: the kill came in the middle of it.
        const temporary = readdirSync(dataDir).filter(isTemporary);
        for (const name of temporary) rmSync(join(dataDir, name));
        if (temporary.length > 0) midWrite++;
        assert.ok(existsSync(file), `round ${round}: ${kind.file} vanished`);
        const text = readFileSync(file, 'utf8');
        assert.ok(texts.has(text), `round ${round}: ${kind.file} holds no finished content: ${text.slice(0, 200)}`);
        known = text;
      }
      t.diagnostic(`${kind.file}: ${round} kills; ${midWrite} landed while a temporary file existed`);
      assert.ok(midWrite >= MID_WRITES, `only ${midWrite} of ${round} kills landed in the middle of a write`);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  })));
});
