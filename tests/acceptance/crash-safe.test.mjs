// State files survive SIGKILL at any moment of a write: after each kill the file holds one of the
// contents that a finished write leaves, never a broken one, and the next start reads it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startZelvo, tempDir } from '../lib/zelvo.mjs';

const KILLS = Number(process.env.ZELVO_KILLS ?? 100);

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

// Each state file: what changes it (the i-th change; `ui` is a /ui page), how to tell that a
// change is done, and what the running application shows of the file it read at start.
const FILES = [
  {
    file: 'config.json',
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
test(`each state file is whole after ${KILLS} kills in the middle of writes`, { concurrency: true }, async (t) => {
  await Promise.all(FILES.map((kind) => t.test(kind.file, async (t) => {
    const root = tempDir('zelvo-kill-');
    const dataDir = join(root, 'data');
    const home = join(root, 'home');
    const file = join(dataDir, kind.file);
    const env = { ZELVO_WARMUP: 'off', SHELL: '/bin/false' };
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
      let changed = 0;
      let window = 40;  // ms; widened while no kill lands after a write, as on a slow build
      for (let round = 0; round < KILLS; round++) {
        const z = await startZelvo({ dataDir, home, env, keepFiles: true });
        const page = await z.connectUi();
        assert.deepEqual(await kind.shown(z, page), kind.read(known), `round ${round}: the start read what the file holds`);
        // Changes one after another; the kill lands at a random moment among them.
        let stop = false;
        const changing = (async () => {
          for (let i = round; !stop; i++) {
            try { await kind.change(z, page, i); } catch { return; }  // the kill cuts it short
            await new Promise((r) => setImmediate(r));
          }
        })();
        await new Promise((r) => setTimeout(r, Math.random() * window));
        stop = true;
        z.proc.kill('SIGKILL');
        await z.exited;
        await changing;
        page.close();

        assert.ok(existsSync(file), `round ${round}: ${kind.file} vanished`);
        const text = readFileSync(file, 'utf8');
        assert.ok(texts.has(text), `round ${round}: ${kind.file} holds no finished content: ${text.slice(0, 200)}`);
        if (text !== known) changed++;
        known = text;
        if (round % 5 === 4 && changed === 0) window *= 2;
      }
      // Otherwise every kill came before every write, and the rounds proved nothing.
      t.diagnostic(`${KILLS} kills during writes; ${changed} of them after a write had replaced the file`);
      assert.ok(changed > 0);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  })));
});
