// A change the page makes is shown once its state file holds it: with the file unwritable the
// setting keeps its old value, and the page is told which file could not be saved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startZelvo } from '../lib/zelvo.mjs';
import { waitUntil } from '../lib/standin.mjs';
import { checkOnce, startUpdateServer, startWithUpdates } from '../lib/updates.mjs';

// Each file, the command that changes it, and the event that follows with what it says then.
const KINDS = [
  { file: 'audio.json', command: { type: 'language', language: 'ja-JP' }, event: 'audio',
    shown: (e) => ({ language: e.language, languages: e.languages }), old: { language: 'en-US', languages: ['en-US'] } },
  { file: 'audio.json', command: { type: 'languages', languages: ['en-US', 'de-DE'] }, event: 'audio',
    shown: (e) => e.languages, old: ['en-US'] },
  { file: 'update.json', command: { type: 'set-beta', on: true }, event: 'update', shown: (e) => e.beta, old: false },
];

test('a change whose file cannot be written keeps the old value and says which file; the pin holds for this run only', async () => {
  const z = await startZelvo();
  try {
    // A folder where each file should be: nothing can be renamed over it.
    for (const file of ['audio.json', 'update.json', 'ui-state.json']) mkdirSync(join(z.dataDir, file));
    const ui = await z.connectUi();
    await ui.next((e) => e.type === 'replay');
    ui.events.length = 0;  // the snapshot's latest events
    const answer = async (command, type) => {
      ui.send(command);
      await waitUntil(() => ui.events.some((e) => e.type === 'error') && ui.events.some((e) => e.type === type), 15000, command.type);
      const got = ui.events.splice(0).filter((e) => e.type === type || e.type === 'error');
      assert.deepEqual(got.map((e) => e.type).sort(), [type, 'error'].sort(), JSON.stringify(got));
      return { got, error: got.find((e) => e.type === 'error').message, event: got.find((e) => e.type === type) };
    };
    for (const kind of KINDS) {
      const { error, event } = await answer(kind.command, kind.event);
      assert.deepEqual(kind.shown(event), kind.old, kind.command.type);
      assert.equal(error.startsWith(`Zelvo couldn't save ${join(z.dataDir, kind.file)}: `), true, error);
      assert.match(error, /stays? as (it was|they were)\.$/);
    }
    assert.doesNotMatch(z.stderr(), /update: beta on/);

    // The window takes the pin all the same: its event, then the error.
    const { got, error } = await answer({ type: 'pin' }, 'pin');
    assert.deepEqual(got[0], { type: 'pin', on: true });
    assert.equal(error.startsWith(`Zelvo couldn't save ${join(z.dataDir, 'ui-state.json')}: `), true, error);
    assert.match(error, /won't be remembered\.$/);
    assert.equal((z.stderr().match(/can't save /g) ?? []).length >= KINDS.length + 1, true, z.stderr());

    // Once the file can be written, the same change is kept.
    rmdirSync(join(z.dataDir, 'audio.json'));
    ui.send(KINDS[0].command);
    assert.equal((await ui.next((e) => e.type === 'audio')).language, 'ja-JP');
    assert.equal(JSON.parse(readFileSync(join(z.dataDir, 'audio.json'), 'utf8')).language, 'ja-JP');
    assert.equal(ui.events.some((e) => e.type === 'error'), false);
    ui.close();
  } finally {
    await z.stop();
  }
});

test('a check whose time cannot be saved ends all the same, and says which file', async () => {
  const u = await startUpdateServer();
  const { z, ui } = await startWithUpdates(u);
  try {
    u.offer('stable', { version: '0.3.16', url: `${u.base}/never`, signature: 'unused' });
    rmSync(join(z.dataDir, 'update.json'));
    mkdirSync(join(z.dataDir, 'update.json'));
    assert.deepEqual((await checkOnce(ui)).statuses, ['checking', 'latest']);
    const { message } = await ui.next((e) => e.type === 'error');
    assert.equal(message.startsWith(`Zelvo couldn't save ${join(z.dataDir, 'update.json')}: `), true, message);
    assert.match(message, /The time of the last update check stays as it was\.$/);
  } finally {
    await z.stop();
    await u.close();
  }
});
