// While a save is written (config.json's sync slowed, as on a slow disk): the keyboard stays on
// a control, and what would drop the edits waits for the save instead of hiding it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { slowSyncEnv, startZelvo } from '../lib/zelvo.mjs';
import { makeStandin } from '../lib/standin.mjs';
import { browserForFile, openOnline, until, readyApp, withFirstRun } from './support.mjs';

const browser = browserForFile();
const SYNC_MS = 1500;
const SLOW = () => slowSyncEnv('config.json', SYNC_MS);
const CONFIG = {
  context: 'Solutions engineer at Acme.', connectors: [], docsSites: [], model: 'sonnet', effort: 'low',
  afterCallEnabled: true, afterCallPrompt: 'Draft the follow-up.',
};

const stored = (zelvo) => JSON.parse(readFileSync(join(zelvo.dataDir, 'config.json'), 'utf8'));

// From now on, the longest time in ms the focus spent on the page itself (nothing focused).
const watchBody = (page) => page.evaluate(() => {
  let since = null;
  window.longestOnBody = () => Math.max(window.bodyRuns.length ? Math.max(...window.bodyRuns) : 0,
    since === null ? 0 : performance.now() - since);
  window.bodyRuns = [];
  const look = () => {
    const onBody = !document.activeElement || document.activeElement === document.body;
    if (onBody && since === null) since = performance.now();
    if (!onBody && since !== null) {
      window.bodyRuns.push(performance.now() - since);
      since = null;
    }
  };
  document.addEventListener('focusout', () => setTimeout(look));
  document.addEventListener('focusin', look);
  setInterval(look, 10);
});

async function withApp(fn) {
  const claude = makeStandin();
  const zelvo = await startZelvo({ standin: claude, config: CONFIG, env: { ZELVO_WARMUP: 'off', ...SLOW() } });
  try {
    readyApp(zelvo);
    const page = await openOnline(browser.context, zelvo);
    await until(page, () => window.Zelvo.onboardingDone());
    await fn({ zelvo, page });
  } finally {
    await zelvo.stop();
    rmSync(claude.dir, { recursive: true, force: true });
  }
}

async function openSettings(page) {
  await page.focus('#gear');
  await page.keyboard.press('Enter');
  await until(page, () => window.Zelvo.settingsOpen() && !document.querySelector('#f-connectors .muted'));
}

const SAVES = [
  { name: 'a save that restarts Claude', edit: (page) => page.selectOption('#f-model', 'haiku'), label: 'Save & restart Claude', toast: 'Saved. Restarting Claude…', field: ['model', 'haiku'] },
  { name: 'a plain save', edit: (page) => page.fill('#f-after', 'Summarise it.'), label: 'Save', toast: 'Saved.', field: ['afterCallPrompt', 'Summarise it.'] },
];

test('Settings: while the save is written the keyboard stays on Save, and Escape, Back and Discard drop nothing', () => withApp(async ({ zelvo, page }) => {
  for (const c of SAVES) {
    await openSettings(page);
    await c.edit(page);
    await until(page, (label) => document.getElementById('save').textContent === label && !document.getElementById('save-bar').hidden, c.label);
    await page.focus('#save');
    await watchBody(page);
    const posted = page.waitForRequest((r) => r.url().includes('/api/config') && r.method() === 'POST');
    const answered = page.waitForResponse((r) => r.url().includes('/api/config') && r.request().method() === 'POST');
    await page.keyboard.press('Enter');
    await posted;
    // What would discard the edits, while the server writes them.
    const during = await page.evaluate(() => ({
      focus: document.activeElement.id, discardOffered: !document.getElementById('discard').hidden,
    }));
    await page.keyboard.press('Escape');
    await page.evaluate(() => { document.getElementById('set-close').click(); document.getElementById('discard').click(); });
    const stillOpen = await page.evaluate(() => window.Zelvo.settingsOpen());
    await answered;
    await until(page, () => !window.Zelvo.settingsOpen());
    await until(page, (t) => document.getElementById('toast').textContent === t, c.toast);
    assert.deepEqual({ ...during, stillOpen }, { focus: 'save', discardOffered: false, stillOpen: true }, c.name);
    assert.equal(stored(zelvo)[c.field[0]], c.field[1], `${c.name}: stored as the toast says`);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gear', `${c.name}: the gear has the focus back`);
    const longest = await page.evaluate(() => window.longestOnBody());
    assert.ok(longest < 300, `${c.name}: the focus was on the page itself for ${Math.round(longest)} ms`);
  }
  assert.deepEqual(page.errors, []);
}));

test('onboarding: while "Save & start Claude" is written the keyboard stays on a control', () => withFirstRun(browser.context,
  { question: 'Do you trust the files in this folder?', untilEnter: true }, async ({ page, zelvo }) => {
    await page.fill('#f-context', 'Support lead at Acme.');
    await page.focus('#sb-1 .ob-actions .btn');
    await watchBody(page);
    const answered = page.waitForResponse((r) => r.url().includes('/api/config') && r.request().method() === 'POST');
    await page.keyboard.press('Enter');
    await answered;
    await until(page, () => window.Zelvo.state.attention === 'a question in its terminal' && document.getElementById('sb-1').childElementCount === 0);
    // The next redraws too: the step that went had the keyboard.
    await page.waitForTimeout(500);
    assert.equal(stored(zelvo).context, 'Support lead at Acme.');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Edit');
    const longest = await page.evaluate(() => window.longestOnBody());
    assert.ok(longest < 300, `the focus was on the page itself for ${Math.round(longest)} ms`);
    assert.deepEqual(page.errors, []);
  }, { env: SLOW() }));
