// What assistive technology gets from the page: axe-core over every view in both colour
// schemes, the status chips' names in each state, the call-language menu's arrow keys and the
// side panel resizer's keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, browserForFile, withZelvo, openOnline, until, answer, settle, readyApp, sleep } from './support.mjs';

const browser = browserForFile();
const AXE = readFileSync(join(ROOT, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// Runs axe-core in the page (through the debugging protocol, which the page's script policy
// does not cover) in both colour schemes; the violations as "view, scheme: rule at targets", by
// impact. The older answer cards are dimmed on purpose until hovered or focused: their contrast
// is listed apart.
async function audit(page, view) {
  const found = { blocking: [], other: [], dimmed: [] };
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' });
    await settle(page);
    if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE);
    const violations = await page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ['violations'] });
      const dimmed = (target) => !!document.querySelector(target)?.closest('.card:not(:first-of-type)');
      return result.violations.flatMap((v) => {
        const targets = v.nodes.map((n) => n.target.join(' '));
        const [apart, rest] = v.id === 'color-contrast' ? [targets.filter(dimmed), targets.filter((t) => !dimmed(t))] : [[], targets];
        return [{ id: v.id, impact: v.impact, targets: rest }, { id: v.id, impact: 'dimmed', targets: apart }]
          .filter((x) => x.targets.length > 0);
      });
    });
    for (const v of violations) {
      const line = `${view}, ${colorScheme}: ${v.id} (${v.impact}) at ${v.targets.join(', ')}`;
      const kind = v.impact === 'dimmed' ? 'dimmed' : v.impact === 'serious' || v.impact === 'critical' ? 'blocking' : 'other';
      found[kind].push(line);
    }
  }
  await page.emulateMedia({ colorScheme: 'light', reducedMotion: null });
  return found;
}

test('axe-core finds nothing serious or critical in onboarding, the main view, Settings, both panel tabs and the wrap-up', (t) => withZelvo(async (zelvo) => {
  zelvo.publish({ type: 'state', state: 'setup', detail: '' });
  zelvo.publish({ type: 'update', enabled: true, beta: false, ready: '0.4.0', notes: 'Faster answers.', status: null, updated: null });
  const page = await openOnline(browser.context, zelvo);
  await until(page, () => !!document.querySelector('#sb-1 #f-context') && !document.querySelector('#f-connectors .muted'));
  const results = [await audit(page, 'onboarding')];

  readyApp(zelvo);
  await until(page, () => window.Zelvo.onboardingDone());
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  zelvo.publish({ type: 'caption', speaker: 'Ana', text: 'Do you support single sign-on?', partial: false, revised: false, at: Date.now() });
  for (let id = 1; id <= 3; id++) {
    zelvo.publish(answer(id, { links: [{ url: 'https://docs.example.com/sso', title: 'SSO guide', internal: id === 2 }] }));
  }
  await until(page, () => document.querySelectorAll('#stream .card').length === 3 && window.Zelvo.panel.tab() === 'transcript');
  results.push(await audit(page, 'main view and transcript'));

  await page.click('#tab-claude');
  results.push(await audit(page, 'Claude tab'));

  await page.click('#gear');
  await until(page, () => window.Zelvo.settingsOpen() && !document.querySelector('#f-connectors .muted'));
  results.push(await audit(page, 'Settings in a call'));
  await page.keyboard.press('Escape');

  zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
  zelvo.publish({ type: 'callEnded', at: Date.now(), durationMs: 20 * 60000, afterCall: true });
  await until(page, () => !!document.querySelector('#zelvo-says .says-actions button'));
  results.push(await audit(page, 'wrap-up and update banner'));

  for (const kind of ['other', 'dimmed']) {
    const lines = results.flatMap((r) => r[kind]);
    if (lines.length) t.diagnostic(`${kind === 'other' ? 'moderate and minor' : 'dimmed older cards'}: ${lines.join('; ')}`);
  }
  assert.deepEqual(results.flatMap((r) => r.blocking), []);
  assert.deepEqual(page.errors, []);
}));

// What a screen reader reads for each chip: its accessible text, or nothing when it is hidden.
const chipNames = (page) => page.evaluate(() => ['c-ext', 'c-call', 'c-meet', 'c-claude'].map((id) => {
  const el = document.getElementById(id);
  if (el.hidden) return null;
  const read = (node) => node.nodeType === Node.TEXT_NODE ? node.data
    : node.getAttribute?.('aria-hidden') === 'true' ? '' : [...node.childNodes].map(read).join('');
  return read(el).trim();
}));

test('each status chip says its state in words, at any window width', () => withZelvo(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  const CASES = [
    { events: [], names: ['Extension connected', 'Not in a Meet call', 'Captions (no call)', 'Claude: ready'] },
    {
      events: [{ type: 'meet', inCall: true, captions: true, app: null }],
      names: ['Extension connected', 'In a Meet call', 'Captions on', 'Claude: ready'],
    },
    {
      events: [{ type: 'meet', inCall: true, captions: false, app: null }, { type: 'attention', on: true, reason: 'approve a tool' }],
      names: ['Extension connected', 'In a Meet call', 'Captions are off in Meet', 'Claude: ready'],
    },
    {
      events: [{ type: 'attention', on: false, reason: null }, { type: 'meet', inCall: false, captions: false, app: null },
        { type: 'callEnded', at: Date.now(), durationMs: 60000, afterCall: false }, { type: 'state', state: 'down', detail: 'exited with 1' }],
      names: ['Extension connected', 'Call ended', 'Captions (no call)', 'Claude: down — exited with 1'],
    },
    {
      events: [{ type: 'ext', connected: false }, { type: 'state', state: 'warming', detail: '' }],
      names: ['Extension not connected', 'Call ended', 'Captions (no call)', 'Claude: warming'],
    },
  ];
  for (const { events, names } of CASES) {
    for (const ev of events) zelvo.publish(ev);
    // The tooltips show the state has arrived; the names must say the same.
    await until(page, (want) => ['c-ext', 'c-call', 'c-meet', 'c-claude'].every((id, i) => document.getElementById(id).title === want[i]), names);
    assert.deepEqual(await chipNames(page), names);
  }
  // Narrow, the labels go and only the dots show: the words are still read.
  await page.setViewportSize({ width: 700, height: 600 });
  assert.equal(await page.isVisible('#c-ext .chip-label'), false);
  assert.deepEqual(await chipNames(page), CASES.at(-1).names);
}));

test('the call-language menu: arrow keys, Home and End move in it, Escape and a choice give the focus back', () => withZelvo(async (zelvo) => {
  zelvo.publish({ type: 'audio', mode: 'audio', state: 'ready', locale: 'de_DE', language: 'de-DE', languages: ['en-US', 'de-DE', 'fr-FR'], mic: 'granted', capture: 'ok', detail: '' });
  const page = await openOnline(browser.context, zelvo);
  await until(page, () => !document.getElementById('lang-wrap').hidden);
  const where = () => page.evaluate(() => {
    const el = document.activeElement;
    return [document.getElementById('lang-menu').hidden ? 'closed' : 'open', el.id || el.firstChild.textContent];
  });
  await page.focus('#lang');
  const STEPS = [
    ['ArrowDown', ['open', 'Deutsch'], 'opens on the language in use'],
    ['ArrowDown', ['open', 'Français']],
    ['ArrowDown', ['open', 'More languages…']],
    ['ArrowDown', ['open', 'English (US)'], 'wraps round at the end'],
    ['ArrowUp', ['open', 'More languages…'], 'and at the start'],
    ['Home', ['open', 'English (US)']],
    ['End', ['open', 'More languages…']],
    ['Escape', ['closed', 'lang'], 'Escape closes it and returns to its button'],
    ['ArrowUp', ['open', 'More languages…'], 'up on the button opens it on the last item'],
    ['Tab', ['closed', null], 'Tab leaves it closed'],
  ];
  for (const [key, want, why] of STEPS) {
    await page.keyboard.press(key);
    const seen = await where();
    if (want[1] === null) assert.equal(seen[0], want[0], why);
    else assert.deepEqual(seen, want, why ?? key);
  }
  // Its last item opens Settings, and Escape there comes back to the menu's button.
  await page.focus('#lang');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await until(page, () => window.Zelvo.settingsOpen() && document.activeElement.id === 'set-close');
  await page.keyboard.press('Escape');
  assert.deepEqual(await where(), ['closed', 'lang'], 'Escape from Settings gives the focus back to the menu\'s button');
  assert.deepEqual(await page.$$eval('#lang-menu [role=menuitemradio]', (els) => els.map((e) => e.getAttribute('aria-checked'))), ['false', 'true', 'false']);
  assert.equal(await page.getAttribute('#lang', 'aria-label'), 'Call language: Deutsch');
  await page.focus('#lang');
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  // Read as the choice is made: the application's own "audio" answer (this copy has no audio
  // helper) hides the language button a moment later.
  await page.evaluate(() => {
    const menu = document.getElementById('lang-menu');
    menu.addEventListener('click', () => { window.afterChoice = [menu.hidden ? 'closed' : 'open', document.activeElement.id]; }, { once: true });
  });
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.afterChoice), ['closed', 'lang'], 'a choice closes the menu and returns to its button');
  await until(page, () => document.getElementById('toast').textContent === 'Zelvo now listens for Français.');
  assert.deepEqual(page.sent.filter((c) => c.type === 'language'), [{ type: 'language', language: 'fr-FR' }]);
}));

test('the panel resizer is a separator that the arrow keys, Home and End move', () => withZelvo(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  await page.click('#panel-toggle');
  const state = () => page.evaluate(() => {
    const r = document.getElementById('resizer');
    return {
      width: Math.round(document.getElementById('panel').getBoundingClientRect().width),
      now: r.getAttribute('aria-valuenow'), stored: localStorage.getItem('panelW'),
    };
  });
  assert.deepEqual(await page.$eval('#resizer', (r) => [r.getAttribute('role'), r.getAttribute('aria-orientation'), r.getAttribute('aria-label'),
    r.getAttribute('aria-valuemin'), r.getAttribute('aria-valuemax')]), ['separator', 'vertical', 'Side panel width', '320', '880']);
  await page.focus('#resizer');
  const STEPS = [
    ['ArrowLeft', 580], ['Shift+ArrowLeft', 680], ['ArrowRight', 660], ['Home', 320], ['ArrowRight', 320], ['End', 880], ['ArrowLeft', 880],
  ];
  for (const [key, width] of STEPS) {
    await page.keyboard.press(key);
    assert.deepEqual(await state(), { width, now: String(width), stored: String(width) }, key);
  }
  // Reached with Tab from the header, and gone with the panel.
  await page.focus('#gear');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'resizer');
  await page.click('#p-close');
  assert.equal(await page.isVisible('#resizer'), false);
}));

test('the side panel tabs follow the tabs pattern: one Tab stop, the arrow keys, Home and End', () => withZelvo(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  await until(page, () => window.Zelvo.onboardingDone());
  await page.click('#panel-toggle');
  await page.click('#tab-transcript');
  const state = () => page.evaluate(() => ({
    focus: document.activeElement.id,
    selected: [...document.querySelectorAll('[role=tab]')].filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.id),
    stops: [...document.querySelectorAll('[role=tab]')].filter((t) => t.tabIndex >= 0).map((t) => t.id),
    shown: window.Zelvo.panel.tab(),
  }));
  const on = (id, shown) => ({ focus: id, selected: [id], stops: [id], shown });
  assert.deepEqual(await state(), on('tab-transcript', 'transcript'));
  const STEPS = [
    ['ArrowRight', on('tab-claude', 'claude')],
    ['ArrowRight', on('tab-transcript', 'transcript'), 'wraps round at the end'],
    ['ArrowLeft', on('tab-claude', 'claude'), 'and at the start'],
    ['Home', on('tab-transcript', 'transcript')],
    ['End', on('tab-claude', 'claude')],
  ];
  for (const [key, want, why] of STEPS) {
    await page.keyboard.press(key);
    await sleep(100); // the terminal would take the keyboard in the next frame
    assert.deepEqual(await state(), want, why ?? key);
  }
  // Tab goes from the chosen tab past the other one.
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'resizer');
}));

// The texts Chromium's accessibility tree holds, as a screen reader gets them.
async function accessibleTexts(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  return nodes.filter((n) => !n.ignored && n.role?.value === 'StaticText').map((n) => n.name?.value ?? '');
}

test('a toast is read while it shows and leaves the accessibility tree once faded', () => withZelvo(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  await until(page, () => window.Zelvo.onboardingDone());
  for (const text of ['First toast', 'Second toast']) {
    await page.evaluate((t) => window.Zelvo.toast(t, 1500), text);
    assert.ok((await accessibleTexts(page)).includes(text), `${text} is in the tree while it shows`);
    await until(page, () => !document.getElementById('toast').classList.contains('show'));
    await sleep(400); // past the fade
    assert.ok(!(await accessibleTexts(page)).includes(text), `${text} is gone from the tree once faded`);
  }
}));

// What the accessibility tree holds for an element: its role (null when it is out of the tree),
// whether it is a live region, and the text a screen reader reads in it.
async function readRegion(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { nodes: [node] } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
    const { nodes: texts } = await cdp.send('Accessibility.queryAXTree', { nodeId, role: 'StaticText' });
    const live = node.properties?.find((p) => p.name === 'live')?.value.value ?? null;
    return {
      role: node.ignored ? null : node.role?.value ?? null, live,
      text: texts.filter((n) => !n.ignored).map((n) => n.name?.value ?? '').join(''),
    };
  } finally {
    await cdp.detach();
  }
}

test('below 720 px the activity line is not shown, yet its live region stays and follows the state', () => withZelvo(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  await until(page, () => window.Zelvo.onboardingDone());
  await page.setViewportSize({ width: 700, height: 600 });
  const shownSize = () => page.$eval('#activity', (el) => {
    const r = el.getBoundingClientRect();
    return Math.max(r.width, r.height);
  });
  const CASES = [
    { events: [], text: 'Waiting for a Meet call' },
    { events: [{ type: 'state', state: 'down', detail: 'exited with 1' }], text: 'Claude stopped' },
    { events: [{ type: 'state', state: 'ready', detail: '' }, { type: 'skip', id: 1, ms: 900, waitMs: 0 }], text: 'Nothing to add' },
    { events: [{ type: 'timeout', id: 2 }], text: 'No answer (timed out)' },
  ];
  for (const { events, text } of CASES) {
    for (const ev of events) zelvo.publish(ev);
    await until(page, (t) => document.querySelector('#activity .activity-text').textContent === t, text);
    assert.deepEqual(await readRegion(page, '#activity .activity-text'), { role: 'status', live: 'polite', text }, text);
    assert.ok(await shownSize() <= 1, `${text}: the line itself is not shown`);
  }
}));

test('the result of "Check for updates" is read out, and the button keeps the keyboard while it checks', () => withZelvo(async (zelvo) => {
  const update = (status) => zelvo.publish({ type: 'update', enabled: true, beta: false, ready: null, notes: null, status, updated: null });
  update(null);
  const page = await openOnline(browser.context, zelvo);
  await until(page, () => window.Zelvo.onboardingDone());
  await page.click('#gear');
  await until(page, () => window.Zelvo.settingsOpen());
  await page.focus('#check-update');
  await page.keyboard.press('Enter');
  // This copy checks nothing: it answers that updates are off, and the events below stand in.
  await until(page, () => window.Zelvo.state.update.enabled === false);
  assert.deepEqual(page.sent.filter((c) => c.type === 'check-update'), [{ type: 'check-update' }]);
  const CASES = [['checking', 'Checking…'], ['latest', 'You have the latest version.'], ['checking', 'Checking…'], ['failed', "Couldn't check. Are you online?"]];
  for (const [status, text] of CASES) {
    update(status);
    await until(page, (t) => document.getElementById('update-status').textContent === t, text);
    assert.deepEqual(await readRegion(page, '#update-status'), { role: 'status', live: 'polite', text }, status);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'check-update', `${status}: the focus stays on the button`);
  }
  // The line is set like the card's other lines, not in the page's base size.
  assert.equal(await page.$eval('#update-status', (el) => getComputedStyle(el).fontSize), '14.5px');
  assert.deepEqual(page.errors, []);
}));
