// State files survive SIGKILL at any moment of a write: after each kill the file holds the old
// or the new content, never a broken one, and the next start reads it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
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

async function getConfig(z) {
  const res = await fetch(`http://127.0.0.1:${z.port}/api/config`, { headers: { 'x-zelvo': z.token } });
  assert.equal(res.status, 200);
  return res.json();
}

function postConfig(z, body) {
  return fetch(`http://127.0.0.1:${z.port}/api/config`, {
    method: 'POST',
    headers: { 'x-zelvo': z.token, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  }).catch(() => null);  // the kill cuts requests short
}

test(`config.json is whole after ${KILLS} kills in the middle of saves`, { timeout: 600000 }, async (t) => {
  const root = tempDir('zelvo-kill-');
  const dataDir = join(root, 'data');
  const home = join(root, 'home');
  const file = join(dataDir, 'config.json');
  const env = { ZELVO_WARMUP: 'off', SHELL: '/bin/false' };
  try {
    // The exact bytes a finished save of each setting leaves.
    const texts = [];
    const first = await startZelvo({ dataDir, home, env, keepFiles: true });
    for (const s of SETTINGS) {
      assert.equal((await postConfig(first, s)).status, 200);
      texts.push(readFileSync(file, 'utf8'));
    }
    await first.stop();

    let known = texts[1];
    let changed = 0;
    for (let round = 0; round < KILLS; round++) {
      const z = await startZelvo({ dataDir, home, env, keepFiles: true });
      assert.deepEqual(await getConfig(z), JSON.parse(known), `round ${round}: the start read what the file holds`);
      // Saves one after another; the kill lands at a random moment among them.
      let stop = false;
      const saving = (async () => {
        for (let i = round; !stop; i++) await postConfig(z, SETTINGS[i % 2]);
      })();
      await new Promise((r) => setTimeout(r, Math.random() * 40));
      stop = true;
      z.proc.kill('SIGKILL');
      await z.exited;
      await saving;

      const text = readFileSync(file, 'utf8');
      assert.ok(texts.includes(text), `round ${round}: config.json holds neither saved content: ${text.slice(0, 200)}`);
      if (text !== known) changed++;
      known = text;
    }
    // Otherwise every kill came before every write, and the rounds proved nothing.
    t.diagnostic(`${KILLS} kills during saves; ${changed} of them after a save had replaced the file`);
    assert.ok(changed > 0);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
