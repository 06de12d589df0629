// Settings: saving with and without a restart, the lock and refusal during a call, discard, the
// connectors and sites, the other settings, and a load overtaken by a newer one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { SOURCE_DIR, startZelvo } from '../lib/zelvo.mjs';
import { makeStandin, waitUntil } from '../lib/standin.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';
import { launchBrowser, openPage, isOnline, until, sleep, settle, shotPath, idleMutations, HOSTILE, injected } from './support.mjs';

const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));
const CONFIG = {
  context: 'Solutions engineer at Acme.', connectors: ['wiki', 'docs'], docsSites: ['docs.acme.test'],
  model: 'sonnet', effort: 'low', afterCallEnabled: true, afterCallPrompt: 'Draft the follow-up.',
};
const listing = (names) => `Checking MCP server health\u2026\n\n${names.map((n) => `${n}: https://mcp.example/${n.length} - \u2714 Connected`).join('\n')}\n`;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A configured, running application with a connected (fake) extension.
async function withApp(fn, { mcp = ['docs', 'wiki', 'claude.ai Gmail'], mcpList = { stdout: listing(mcp) } } = {}) {
  const claude = makeStandin({ mcpList });
  const zelvo = await startZelvo({ standin: claude, config: CONFIG, env: { ZELVO_WARMUP: 'off' } });
  const ext = new WebSocket(`ws://127.0.0.1:${zelvo.port}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
  try {
    await new Promise((resolve, reject) => { ext.once('open', resolve); ext.once('error', reject); });
    await fn({ zelvo, claude, ext, status: (inCall) => ext.send(JSON.stringify({ type: 'status', inCall, captions: inCall })) });
  } finally {
    ext.close();
    await zelvo.stop();
    rmSync(claude.dir, { recursive: true, force: true });
  }
}

const stored = (zelvo) => JSON.parse(readFileSync(join(zelvo.dataDir, 'config.json'), 'utf8'));
const toast = (page, text) => until(page, (t) => document.getElementById('toast').textContent === t, text);
// Clicks Save with the toast emptied first, so the toast awaited next is this save's.
async function clickSave(page) {
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.click('#save');
}
const starts = (claude) => claude.count((e) => e.event === 'start');

async function openApp(zelvo, options) {
  const page = await openPage(browser.context, zelvo, options);
  await isOnline(page);
  await until(page, () => window.Zelvo.onboardingDone() && window.Zelvo.state.claude === 'ready');
  return page;
}

// Opens Settings and waits until the form and its connectors are loaded.
async function openSettings(page) {
  // The listing is the load's last request; until its reply is shown the list says it is loading.
  const listed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/connectors');
  await page.click('#gear');
  await listed;
  await until(page, () => !document.getElementById('settings').hidden && !document.querySelector('#f-connectors .muted'));
}

function readSettings(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: !$('settings').hidden,
      lock: $('set-lock').hidden ? null : $('set-lock').textContent,
      tags: [...document.querySelectorAll('#settings .set-tag')].filter((t) => getComputedStyle(t).display !== 'none').map((t) => t.textContent),
      locked: [...document.querySelectorAll('#settings .set-card.locked h2')].map((h) => h.textContent),
      contextDisabled: $('f-context').disabled,
      bar: $('save-bar').hidden ? null : { msg: $('save-msg').textContent, save: $('save').textContent, disabled: $('save').disabled },
      connectors: [...document.querySelectorAll('#f-connectors label')].map((l) => [l.textContent, l.querySelector('input').checked]),
      note: $('f-connectors').nextElementSibling.hidden ? null : $('f-connectors').nextElementSibling.textContent,
      sites: [...document.querySelectorAll('#sites-chips .site-chip > span')].map((c) => c.textContent),
      toc: [...document.querySelectorAll('#set-toc button')].map((b) => b.textContent),
    };
  });
}

test('a save that restarts Claude and one that does not; discard and Escape drop edits', () => withApp(async ({ zelvo, claude }) => {
  const page = await openApp(zelvo);
  const api = [];
  page.on('request', (r) => { if (r.url().includes('/api/config') && r.method() === 'POST') api.push(JSON.parse(r.postData())); });
  await openSettings(page);
  let seen = await readSettings(page);
  assert.deepEqual(seen.toc, ['About you', 'Answers', 'Claude Connectors', 'After the call', 'Window', 'Updates', 'Help']);
  assert.deepEqual(seen.connectors, [['docs', true], ['wiki', true], ['Gmail', false]]);
  assert.deepEqual(seen.sites, ['docs.acme.test']);
  assert.equal(seen.bar, null, 'nothing changed yet');
  assert.deepEqual(seen.tags, [], 'restart tags only show in a call');

  // Unchecking and checking again, in another order, is no change.
  await page.uncheck('#f-connectors input[value=wiki]');
  await until(page, () => !document.getElementById('save-bar').hidden);
  await page.check('#f-connectors input[value=wiki]');
  await until(page, () => document.getElementById('save-bar').hidden);

  // The after-call prompt alone saves without a restart, and the connectors go back as stored.
  await page.fill('#f-after', 'Summarise the call.');
  await until(page, () => document.getElementById('save').textContent === 'Save' && !document.getElementById('save-bar').hidden);
  await clickSave(page);
  await toast(page, 'Saved.');
  assert.equal((await readSettings(page)).open, false);
  assert.deepEqual(api.at(-1), { ...CONFIG, afterCallPrompt: 'Summarise the call.' });
  assert.equal(stored(zelvo).afterCallPrompt, 'Summarise the call.');
  assert.equal(starts(claude), 1);

  // "Reset to default" empties the prompt; the form then shows what the application stores for it.
  await openSettings(page);
  await page.click('#after-reset');
  assert.equal(await page.inputValue('#f-after'), '');
  await clickSave(page);
  await toast(page, 'Saved.');
  const builtIn = stored(zelvo).afterCallPrompt;
  assert.match(builtIn, /^The call just ended\./);
  await openSettings(page);
  assert.equal(await page.inputValue('#f-after'), builtIn);
  await page.keyboard.press('Escape');

  // Discard, Back and Escape drop what was typed.
  for (const close of [() => page.click('#discard'), () => page.click('#set-close'), () => page.keyboard.press('Escape')]) {
    await openSettings(page);
    await page.fill('#f-context', 'Something else');
    await until(page, () => !document.getElementById('save-bar').hidden);
    await close();
    await until(page, () => document.getElementById('settings').hidden);
    await openSettings(page);
    assert.equal(await page.inputValue('#f-context'), CONFIG.context);
    await page.keyboard.press('Escape');
  }

  // A model change restarts Claude; a new connector goes after the stored ones.
  await openSettings(page);
  await page.selectOption('#f-model', 'haiku');
  await page.check('#f-connectors input[value="claude.ai Gmail"]');
  await until(page, () => document.getElementById('save').textContent === 'Save & restart Claude');
  await clickSave(page);
  await toast(page, 'Saved. Restarting Claude…');
  assert.deepEqual(api.at(-1).connectors, ['wiki', 'docs', 'claude.ai Gmail']);
  assert.equal(stored(zelvo).model, 'haiku');
  await claude.waitFor((e) => e.event === 'start' && e.argv.includes('haiku'), 20000, 'the restarted stand-in');
  assert.equal(api.length, 3);
  assert.deepEqual(page.errors, []);
}));

test('during a call the restart cards lock, and a save the server refuses keeps the edits', () => withApp(async ({ zelvo, claude, status }) => {
  const page = await openApp(zelvo);
  await openSettings(page);
  await page.selectOption('#f-model', 'opus');
  status(true);
  await until(page, () => !document.getElementById('set-lock').hidden);
  const seen = await readSettings(page);
  assert.equal(seen.lock, "You're in a call. Settings that restart Claude are locked until it ends, so Claude keeps the call's conversation.");
  assert.deepEqual(seen.tags, ['Restarts Claude', 'Restarts Claude', 'Restarts Claude', 'Saved without restarting Claude']);
  assert.deepEqual(seen.locked, ['About you', 'Answers', 'Claude Connectors']);
  assert.equal(seen.contextDisabled, true);
  assert.deepEqual(seen.bar, { msg: 'These changes restart Claude, so save them after the call.', save: 'Save & restart Claude', disabled: true });
  assert.equal(await page.isDisabled('#f-after'), false, 'the after-call prompt stays editable');
  await page.screenshot({ path: shotPath('settings-call-light.png') });
  await page.emulateMedia({ colorScheme: 'dark' });
  await settle(page);
  await page.screenshot({ path: shotPath('settings-call-dark.png') });
  await page.emulateMedia({ colorScheme: 'light' });

  // The page believes the call is over, the application does not: the refusal is shown and the edits stay.
  const before = readFileSync(join(zelvo.dataDir, 'config.json'), 'utf8');
  zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
  await until(page, () => !document.getElementById('save').disabled);
  await clickSave(page);
  await toast(page, "Could not save: you're in a call, and this change restarts Claude. Save it after the call.");
  assert.equal((await readSettings(page)).open, true);
  // Save was disabled while it waited: the keyboard is back on it, and stays through redraws.
  const focusedId = () => page.evaluate(() => document.activeElement.id);
  assert.equal(await focusedId(), 'save', 'a refused save gives the focus back to Save');
  await sleep(300);
  assert.equal(await focusedId(), 'save', 'and keeps it there');
  assert.equal(await page.inputValue('#f-model'), 'opus');
  assert.equal(readFileSync(join(zelvo.dataDir, 'config.json'), 'utf8'), before);

  // After the real call end the same Save goes through.
  status(false);
  await until(page, () => window.Zelvo.state.callEnded && !document.getElementById('save').disabled);
  await clickSave(page);
  await toast(page, 'Saved. Restarting Claude…');
  assert.equal(stored(zelvo).model, 'opus');
  await claude.waitFor((e) => e.event === 'start' && e.argv.includes('opus'), 20000, 'the restarted stand-in');
  assert.deepEqual(page.errors, []);
}));

test('connectors: refresh, a failed listing, sites typed as addresses', () => withApp(async ({ zelvo, claude }) => {
  const page = await openApp(zelvo);
  await openSettings(page);
  claude.change({ mcpList: { stdout: listing(['docs', 'tickets']) } });
  await page.click('#refresh-connectors');
  await until(page, () => document.getElementById('refresh-connectors').textContent === 'Refresh' &&
    document.querySelectorAll('#f-connectors label').length === 3);
  // The chosen one no longer listed stays visible.
  assert.deepEqual((await readSettings(page)).connectors, [['docs', true], ['tickets', false], ['wiki', true]]);

  claude.change({ mcpList: { stdout: '', stderr: 'boom', code: 1 } });
  await page.click('#refresh-connectors');
  await until(page, () => document.getElementById('f-connectors').nextElementSibling.hidden === false);
  let seen = await readSettings(page);
  assert.deepEqual(seen.connectors, [['wiki', true], ['docs', true]]);
  assert.equal(seen.note, 'Could not list your connectors: boom. These are the ones you chose.');
  await page.uncheck('#f-connectors input[value=wiki]');
  await page.uncheck('#f-connectors input[value=docs]');
  // A machine without Claude Code, in each login shell's words (bash's after its job-control
  // notices); a long error is cut to a few words.
  const MISSING = 'Could not list your connectors: the claude command was not found. Claude will use web search only.';
  const FAILURES = [
    ['bash: no job control in this shell\nbash: line 1: claude: command not found', 127, MISSING],
    ['zsh:1: command not found: claude', 127, MISSING],
    ['sh: 1: claude: not found', 127, MISSING],
    ['fish: Unknown command: claude', 127, MISSING],
    ['Error: ' + 'x'.repeat(200), 1, `Could not list your connectors: Error: ${'x'.repeat(72)}… Claude will use web search only.`],
  ];
  for (const [stderr, code, note] of FAILURES) {
    claude.change({ mcpList: { stdout: '', stderr, code } });
    await page.click('#refresh-connectors');
    await until(page, () => document.getElementById('refresh-connectors').textContent === 'Refresh' &&
      document.getElementById('f-connectors').nextElementSibling.textContent.endsWith('web search only.'));
    seen = await readSettings(page);
    assert.deepEqual([seen.connectors, seen.note], [[], note], stderr);
  }

  // Sites: a scheme and a path are dropped, a comma adds, Backspace in the empty input removes.
  // The input is named by its visible label.
  await page.getByRole('textbox', { name: 'Public sites to prefer: docs, blog (optional)', exact: true }).click();
  await page.keyboard.type('https://help.acme.test/guide/start,');
  await page.keyboard.type('blog.acme.test');
  seen = await readSettings(page);
  assert.deepEqual(seen.sites, ['docs.acme.test', 'help.acme.test']);
  assert.equal(await page.inputValue('#sites-input'), 'blog.acme.test');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Backspace');
  assert.deepEqual((await readSettings(page)).sites, ['docs.acme.test', 'help.acme.test']);
  await page.click('#sites-chips button[title="Remove docs.acme.test"]');
  await page.keyboard.type('www.acme.test'); // still typed when Save is pressed: it counts
  await clickSave(page);
  await toast(page, 'Saved. Restarting Claude…');
  assert.deepEqual(stored(zelvo).docsSites, ['help.acme.test', 'www.acme.test']);
  assert.deepEqual(stored(zelvo).connectors, []);
  assert.deepEqual(page.errors, []);
}, { mcp: ['docs', 'wiki'] }));

test('connectors Claude has not checked in its untrusted folder are announced; a save that cannot be written names the file', () => withApp(async ({ zelvo, claude }) => {
  const page = await openApp(zelvo);
  await openSettings(page);
  const trustNote = 'Some connectors show up once Claude is trusted in its folder.';
  await until(page, (t) => document.getElementById('f-connectors').nextElementSibling.textContent === t, trustNote);
  let seen = await readSettings(page);
  // The chosen stdio one is only kept visible as chosen.
  assert.deepEqual([seen.connectors, seen.note], [[['wiki', true], ['docs', true]], trustNote]);

  // Once trusted there, the listing has them all and the note goes.
  claude.change({ mcpList: { ...claude.current.mcpList, trusted: join(zelvo.dataDir, 'workspace') } });
  await page.click('#refresh-connectors');
  await until(page, () => document.getElementById('refresh-connectors').textContent === 'Refresh' &&
    document.getElementById('f-connectors').nextElementSibling.hidden);
  assert.deepEqual((await readSettings(page)).connectors, [['docs', true], ['tickets', false], ['wiki', true]]);

  const file = join(zelvo.dataDir, 'config.json');
  rmSync(file);
  mkdirSync(file);
  await page.selectOption('#f-model', 'opus');
  await clickSave(page);
  await toast(page, `Zelvo couldn't save ${file}: Is a directory`);
  assert.equal((await readSettings(page)).open, true);
  assert.equal(await page.inputValue('#f-model'), 'opus');
  assert.deepEqual(page.errors, []);
}, { mcpList: { trusted: '/', servers: [
  { name: 'docs', command: 'npx', args: ['-y', '@acme/docs-mcp'] },
  { name: 'tickets', command: 'tickets-mcp', args: ['--header', 'X-Api-Key:', 'abc123'] },
  { name: 'wiki', url: 'https://mcp.example/wiki', transport: 'HTTP' },
] } }));

test('languages, beta and pin are sent as commands, the config only when it changed', () => withApp(async ({ zelvo }) => {
  zelvo.publish({ type: 'update', enabled: true, beta: false, ready: null, notes: null, status: 'latest', updated: null });
  zelvo.publish({ type: 'audio', mode: 'audio', state: 'ready', locale: 'en-US', language: 'en-US', languages: ['en-US', 'de-DE'], mic: 'granted', capture: 'ok', detail: '' });
  zelvo.publish({ type: 'app', version: '0.3.16' });
  zelvo.publish({ type: 'pin', on: false });
  const page = await openApp(zelvo);
  let posts = 0;
  page.on('request', (r) => { if (r.url().includes('/api/config') && r.method() === 'POST') posts++; });
  // The pin event as the application sends it; before the side panel's handler exists the state is set here.
  const setPinned = async (on) => {
    zelvo.publish({ type: 'pin', on });
    if (!(await page.evaluate(() => !!window.Zelvo.handlers.pin))) await page.evaluate((v) => { window.Zelvo.state.pinned = v; }, on);
    await until(page, (v) => window.Zelvo.state.pinned === v, on);
  };
  await setPinned(false);

  // The language menu's "More languages…" opens the Call languages card.
  await page.click('#lang');
  await page.click('#lang-menu .menu-more');
  await until(page, () => !document.getElementById('settings').hidden && !document.querySelector('#f-connectors .muted'));
  const card = await page.evaluate(() => {
    const box = document.getElementById('lang-settings');
    return {
      checked: [...box.querySelectorAll('input:checked')].map((i) => i.value),
      inUse: box.querySelector('input[value="en-US"]').disabled && box.querySelector('label[title="In use now"]') !== null,
      update: document.getElementById('update-note').textContent,
      status: document.getElementById('update-status').textContent,
      help: document.getElementById('help-note').textContent,
    };
  });
  assert.deepEqual(card, {
    checked: ['en-US', 'de-DE'], inUse: true, update: 'You have Zelvo v0.3.16.', status: 'You have the latest version.',
    help: 'Zelvo listens to your calls on this computer, in any meeting app.',
  });

  // Only the beta choice: one command, no save of the config.
  await page.check('#f-beta');
  await until(page, () => document.getElementById('save').textContent === 'Save' && !document.getElementById('save-bar').hidden);
  await clickSave(page);
  await toast(page, "Saved. You're a beta tester: thanks!");
  assert.deepEqual(page.sent, [{ type: 'set-beta', on: true }]);
  assert.equal(posts, 0);
  // What the application answers to the command.
  zelvo.publish({ type: 'update', enabled: true, beta: true, ready: null, notes: null, status: 'latest', updated: null });
  await until(page, () => window.Zelvo.state.update.beta === true);

  // Languages in LANGS order; the pin toggles only when the box differs from the window's state now.
  page.sent.length = 0;
  await openSettings(page);
  await page.check('#lang-settings input[value="ja-JP"]');
  await page.check('#lang-settings input[value="fr-FR"]');
  await page.check('#f-pin');
  await setPinned(true); // pinned meanwhile, from the menu
  await clickSave(page);
  await toast(page, 'Saved.');
  assert.deepEqual(page.sent, [{ type: 'languages', languages: ['en-US', 'fr-FR', 'de-DE', 'ja-JP'] }]);

  await openSettings(page);
  assert.equal(await page.isChecked('#f-pin'), true);
  await page.uncheck('#f-pin');
  await page.uncheck('#f-beta');
  await clickSave(page);
  await toast(page, "Saved. Beta off: you'll get the regular updates.");
  assert.deepEqual(page.sent.slice(1), [{ type: 'set-beta', on: false }, { type: 'pin' }]);
  assert.equal(posts, 0);

  // The updates card follows the update events while open.
  await openSettings(page);
  zelvo.publish({ type: 'update', enabled: true, beta: false, ready: '0.4.0', notes: '', status: 'latest', updated: null });
  await until(page, () => document.getElementById('update-status').textContent === 'Zelvo 0.4.0 is ready.');
  await page.click('#install-update');
  await toast(page, 'Updating Zelvo…');
  // While it installs, the card says so and offers no check.
  zelvo.publish({ type: 'update', enabled: true, beta: false, ready: null, notes: null, status: 'installing', updated: null });
  await until(page, () => document.getElementById('update-status').textContent === 'Installing the new version…');
  assert.equal(await page.isDisabled('#check-update'), true);
  zelvo.publish({ type: 'update', enabled: false, beta: false, ready: null, notes: null, status: null, updated: null });
  await until(page, () => document.getElementById('update-note').textContent === 'You have Zelvo v0.3.16. Updates are off in development builds.');
  assert.equal(await page.isDisabled('#check-update'), true);
  assert.equal(await page.isHidden('#update-check'), true);
  assert.deepEqual(page.sent.at(-1), { type: 'install-update' });
  assert.deepEqual(page.errors, []);
}));

test('a version that did not start is named only while updates are on, nothing is ready and no other status shows', () => withApp(async ({ zelvo }) => {
  const page = await openApp(zelvo);
  await openSettings(page);
  const failed = (version, restored) => ({ version, reason: 'no-health', restored });
  const back = (v) => `Zelvo ${v} didn't start properly, so Zelvo 0.3.16 runs on. It won't be offered again until tomorrow.`;
  const notBack = (v) => `Zelvo ${v} didn't start properly, and the previous version couldn't be put back.`;
  // The card once the page holds the event (its keys may come in another order): events redraw at the next frame.
  const card = async (fields) => {
    const ev = { type: 'update', enabled: true, beta: false, ready: null, notes: null, status: null, updated: null, ...fields };
    zelvo.publish(ev);
    await until(page, (e) => {
      const sorted = (v) => v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
      return JSON.stringify(sorted(window.Zelvo.state.update)) === JSON.stringify(sorted(e));
    }, ev);
    return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve({
      text: document.getElementById('update-status').textContent,
      row: !document.getElementById('update-check').hidden,
    }))));
  };
  const cases = [
    ['put back', { failed: failed('0.4.0', true) }, { text: back('0.4.0'), row: true }],
    ['not put back', { failed: failed('0.4.0', false) }, { text: notBack('0.4.0'), row: true }],
    ['a newer one is ready', { ready: '0.4.1', failed: failed('0.4.0', true) }, { text: 'Zelvo 0.4.1 is ready.', row: true }],
    ['a check runs', { status: 'checking', failed: failed('0.4.0', false) }, { text: 'Checking…', row: true }],
    ['updates off', { enabled: false, failed: failed('0.4.0', true) }, { text: '', row: false }],
  ];
  for (const [name, fields, want] of cases) assert.deepEqual(await card(fields), want, name);

  // The version is text, in both lines.
  const clean = await injected(page);
  for (const [i, bad] of HOSTILE.entries()) {
    const restored = i % 2 === 0;
    assert.deepEqual(await card({ failed: failed(bad, restored) }), { text: (restored ? back : notBack)(bad), row: true }, bad);
    assert.deepEqual(await injected(page), clean, bad);
  }
  assert.deepEqual(page.errors, []);
}));

test('a pin change from the menu while Settings is open shows in the untouched box, and saving another edit sends no pin', () => withApp(async ({ zelvo }) => {
  const page = await openApp(zelvo);
  await until(page, () => window.Zelvo.state.pinned === false);
  await openSettings(page);
  // The window's menu and the pin command toggle the same way; this one comes from elsewhere.
  const menu = await zelvo.connectUi();
  try {
    menu.send({ type: 'pin' });
    await until(page, () => window.Zelvo.state.pinned === true && document.getElementById('f-pin').checked);
    assert.equal(await page.isHidden('#save-bar'), true, 'nothing was edited');
    await page.fill('#f-after', 'Summarise the call.');
    await clickSave(page);
    await toast(page, 'Saved.');
    assert.deepEqual(page.sent.filter((c) => c.type === 'pin'), []);
    assert.equal(await page.evaluate(() => window.Zelvo.state.pinned), true);
  } finally {
    menu.close();
  }
  assert.deepEqual(page.errors, []);
}));

test('typing in Settings stays in its field while Claude asks for the user and while a call ends; both wait for Settings to close', () => withApp(async ({ zelvo, claude, status }) => {
  const page = await openApp(zelvo);
  const keys = () => page.pty.filter((f) => typeof f !== 'string').map((f) => f.toString());
  const focusedTerminal = () => until(page, () => document.activeElement?.classList.contains('xterm-helper-textarea'));
  // A focus move is made in the next animation frame: two frames later it has been made or not.
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  // A line typed into the terminal once it has the keyboard, then seen by Claude: every frame
  // the page sent before it has reached the test by then.
  const marker = async (key) => {
    await focusedTerminal();
    await page.keyboard.type(key);
    await page.keyboard.press('Enter');
    await claude.waitFor((e) => e.event === 'typed' && e.text === key, 10000, `the line ${key}`);
    await waitUntil(() => keys().includes(key) && keys().at(-1) === '\r', 10000, `the frames of ${key}`);
  };

  // Claude asks for the user.
  await openSettings(page);
  await page.focus('#f-context');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' We sell');
  claude.change({ waitingFor: 'approve a tool' });
  await until(page, () => window.Zelvo.state.attention === 'approve a tool');
  await frames();
  await page.keyboard.type(' payments APIs');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#f-context'), CONFIG.context + ' We sell payments APIs\n');
  assert.equal(await page.evaluate(() => window.Zelvo.panel.tab()), null, 'the Claude tab waits');
  await page.keyboard.press('Escape');
  await until(page, () => document.getElementById('settings').hidden && window.Zelvo.panel.tab() === 'claude');
  await marker('1');
  assert.deepEqual(keys(), ['1', '\r']);
  // With the terminal showing behind Settings, Shift+Tab from Settings' first control does not
  // reach it: a key typed then would show among the frames below.
  await openSettings(page);
  for (let i = 0; i < 3; i++) await page.keyboard.press('Shift+Tab');
  await page.keyboard.type('z');
  await page.keyboard.press('Escape');
  await until(page, () => document.getElementById('settings').hidden);

  // A call ends, and the application types the after-call prompt into Claude's terminal.
  claude.change({ waitingFor: undefined });
  await until(page, () => window.Zelvo.state.attention === null);
  status(true);
  await until(page, () => window.Zelvo.state.inCall);
  await openSettings(page);
  await page.focus('#f-after');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(' Keep');
  status(false);
  await until(page, () => window.Zelvo.state.callEnded);
  await claude.waitFor((e) => e.event === 'typed' && e.text === CONFIG.afterCallPrompt, 15000, 'the after-call prompt');
  await frames();
  await page.keyboard.type(' it short');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#f-after'), CONFIG.afterCallPrompt + ' Keep it short\n');
  assert.equal(await page.isHidden('#zelvo-says'), true, 'no wrap-up over Settings');
  await page.keyboard.press('Escape');
  await until(page, () => document.getElementById('settings').hidden && !document.getElementById('zelvo-says').hidden);
  assert.equal(await page.evaluate(() => window.Zelvo.panel.tab()), 'claude');
  await marker('2');
  assert.deepEqual(keys(), ['1', '\r', '2', '\r']);
  assert.deepEqual(page.errors, []);
}));

test('a load overtaken by a newer one leaves no trace', () => withApp(async ({ zelvo }) => {
  const page = await openApp(zelvo);
  // The first load's reply is held back until a newer load has shown newer settings.
  let release;
  const held = new Promise((r) => { release = r; });
  let first = true;
  await page.route('**/api/config', async (route) => {
    if (route.request().method() !== 'GET' || !first) return route.continue();
    first = false;
    const reply = await route.fetch();
    await held;
    await route.fulfill({ response: reply });
  });
  await page.click('#gear');
  await until(page, () => !document.getElementById('settings').hidden);
  await page.keyboard.press('Escape');
  const res = await fetch(`http://127.0.0.1:${zelvo.port}/api/config`, {
    method: 'POST', headers: { 'content-type': 'application/json', 'x-zelvo': zelvo.token },
    body: JSON.stringify({ ...CONFIG, context: 'Newer context.', afterCallPrompt: 'Newer prompt.' }),
  });
  assert.equal(res.status, 200);
  await openSettings(page);
  assert.equal(await page.inputValue('#f-context'), 'Newer context.');
  const finished = page.waitForEvent('requestfinished', (r) => r.url().includes('/api/config'));
  release();
  await finished;
  await sleep(300);
  assert.equal(await page.inputValue('#f-context'), 'Newer context.');
  assert.equal(await page.inputValue('#f-after'), 'Newer prompt.');
  assert.equal(await page.isHidden('#save-bar'), true);
  assert.deepEqual(page.errors, []);
}));

test('an open Settings page changes nothing in the document while the state stays the same', () => withApp(async ({ zelvo }) => {
  const page = await openApp(zelvo);
  await openSettings(page);
  await page.fill('#f-context', 'Edited, not saved');
  await until(page, () => !document.getElementById('save-bar').hidden);
  await settle(page);
  assert.deepEqual(await idleMutations(page, ['#settings']), []);
}));

test('hostile connector names, stored settings and update texts show as text and run nothing', () => withApp(async ({ zelvo }) => {
  const page = await openApp(zelvo);
  zelvo.publish({ type: 'app', version: '0.3.16' });
  const clean = await injected(page);
  for (const bad of HOSTILE) {
    await page.route('**/api/connectors*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([bad, 'claude.ai ' + bad]) }));
    const res = await fetch(`http://127.0.0.1:${zelvo.port}/api/config`, {
      method: 'POST', headers: { 'content-type': 'application/json', 'x-zelvo': zelvo.token },
      body: JSON.stringify({ ...CONFIG, context: bad, connectors: [bad], afterCallPrompt: bad }),
    });
    assert.equal(res.status, 200);
    zelvo.publish({ type: 'update', enabled: true, beta: false, ready: bad, notes: bad, status: null, updated: null });
    await until(page, (b) => window.Zelvo.state.update?.ready === b, bad);
    await openSettings(page);
    const seen = await readSettings(page);
    assert.deepEqual(seen.connectors, [[bad, true], [bad, false]]);
    assert.deepEqual([await page.inputValue('#f-context'), await page.inputValue('#f-after')], [bad, bad]);
    assert.equal(await page.textContent('#update-status'), `Zelvo ${bad} is ready.`);
    assert.deepEqual(await injected(page), clean, bad);
    await page.keyboard.press('Escape');
    await page.unroute('**/api/connectors*');
  }
  assert.deepEqual(page.errors, []);
}));
