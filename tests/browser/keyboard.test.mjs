// The whole page with the keyboard alone: a first run, Settings, a call with answers, the Claude
// tab's terminal entered and left with the page's key, and the wrap-up after the call. The focus
// stays on a control the user sees, and no key meant for the page reaches Claude.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitUntil } from '../lib/standin.mjs';
import { launchBrowser, until, answer, withFirstRun, withZelvo, openOnline } from './support.mjs';

const TRUST = 'Do you trust the files in this folder?';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Where the keyboard is: a short name of the focused control, and whether the user sees it.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return { name: 'the page', visible: false };
  const r = el.getBoundingClientRect();
  const visible = !el.closest('[inert]') && r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 &&
    r.top < window.innerHeight && r.left < window.innerWidth && getComputedStyle(el).visibility !== 'hidden';
  const terminal = !!el.closest('#term-wrap');
  const name = terminal ? 'terminal' : el.id ? '#' + el.id : (el.getAttribute('aria-label') || el.textContent.trim() || el.tagName);
  return { name, visible: visible || terminal };
});

async function assertFocus(page, name, step) {
  const seen = await focused(page);
  assert.deepEqual(seen, { name, visible: true }, step);
}

// Tabs forward until the named control has the focus; every control passed on the way is seen.
async function tabTo(page, name, max = 40) {
  for (let i = 0; i < max; i++) {
    const seen = await focused(page);
    if (seen.name === name) return;
    assert.notEqual(seen.name, 'terminal', `Tab walked into the terminal on the way to ${name}`);
    await page.keyboard.press('Tab');
    const next = await focused(page);
    assert.ok(next.visible, `Tab reached ${next.name}, which the user does not see`);
  }
  assert.fail(`${max} Tabs did not reach ${name}`);
}

const ptyBytes = (page) => page.pty.filter((p) => typeof p !== 'string').map((p) => Buffer.from(p).toString('latin1'));

test('a first run, Settings, a call and its wrap-up with the keyboard alone', () => withFirstRun(browser.context,
  { question: TRUST, untilEnter: true }, async ({ page, zelvo, claude }) => {
    // Step 1: the form, then its button.
    await page.keyboard.press('Tab');
    await assertFocus(page, '#f-context', 'the first Tab reaches the first field');
    await page.keyboard.type('Support lead at Acme.');
    await tabTo(page, 'Save & start Claude');
    await page.keyboard.press('Enter');
    await until(page, () => window.Zelvo.state.attention === 'a question in its terminal');
    await until(page, () => document.querySelector('#sb-1').childElementCount === 0);
    await assertFocus(page, 'Edit', 'the saved step hands the focus to its Edit link');

    // Step 2: the trust question, answered in the terminal, entered and left with F6.
    await until(page, (q) => document.querySelector('#sb-2 #term-wrap')?.textContent.includes(q), TRUST);
    assert.match(await page.textContent('#sb-2 #term-hint'), /^Press F6 to leave the terminal/);
    // A screen reader reads the question out, and the terminal's input names the key.
    await until(page, (q) => document.getElementById('term-read').textContent.includes(q), TRUST);
    assert.equal(await page.$eval('#term textarea', (el) => el.getAttribute('aria-describedby')), 'term-hint');
    await page.keyboard.press('F6');
    await assertFocus(page, 'terminal', 'F6 enters the terminal');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await claude.waitFor((e) => e.event === 'answered-question', 10000, 'the answer to the question');
    await page.keyboard.press('F6');
    await assertFocus(page, 'Edit', 'F6 leaves the terminal for the control before it');

    // Step 3: Settings opened from Edit gives the focus back to Edit, not to the step shown nor
    // to the page's first control. Edit is the first one here, so a probe goes before it.
    await until(page, () => !!document.querySelector('#sb-3 .ob-skip'));
    await page.evaluate(() => document.getElementById('onboard').before(Object.assign(document.createElement('button'), { id: 'probe', textContent: 'Probe' })));
    await page.keyboard.press('Enter');
    await assertFocus(page, '#set-close', 'Edit opens Settings on its Back button');
    await page.keyboard.press('Escape');
    await assertFocus(page, 'Edit', 'Escape gives the focus back to Edit');
    await page.evaluate(() => document.getElementById('probe').remove());

    // Going on without the extension opens the application with the focus in its header.
    await tabTo(page, 'Continue without the extension for now');
    await page.keyboard.press('Enter');
    await until(page, () => window.Zelvo.onboardingDone());
    const first = await focused(page);
    assert.ok(first.visible && (await page.evaluate(() => document.querySelector('header').contains(document.activeElement))),
      `the focus went to the header, not to ${first.name}`);

    // Settings: opened from the gear, closed with Escape and with Back, the gear gets the focus back.
    await tabTo(page, '#gear');
    await page.keyboard.press('Enter');
    await assertFocus(page, '#set-close', 'Settings opens on its Back button');
    await page.keyboard.press('Escape');
    await assertFocus(page, '#gear', 'Escape gives the focus back to the gear');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await until(page, () => !window.Zelvo.settingsOpen());
    await assertFocus(page, '#gear', 'Back gives the focus back to the gear');

    // A call with answers: the transcript opens beside them and the focus stays where it was.
    zelvo.publish({ type: 'ext', connected: true });
    zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
    zelvo.publish(answer(1, { q: 'SSO support' }));
    await until(page, () => window.Zelvo.panel.tab() === 'transcript' && !!document.querySelector('#stream .card'));
    await assertFocus(page, '#gear', 'a call opening the transcript takes no focus');
    await tabTo(page, '#tab-transcript');
    await page.keyboard.press('ArrowRight');
    await assertFocus(page, '#tab-claude', 'the arrow key moves to the Claude tab and keeps the focus there');
    await page.keyboard.press('Enter');
    await until(page, () => !!document.activeElement?.closest('#term-wrap'));
    await page.keyboard.press('F6');
    await assertFocus(page, '#tab-claude', 'F6 leaves the terminal for its tab');
    await page.keyboard.press('F6');
    await assertFocus(page, 'terminal', 'F6 goes back into the terminal');
    await page.keyboard.press('F6');

    // The call ends: the wrap-up puts the focus in the terminal; F6 reaches its action.
    zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
    zelvo.publish({ type: 'callEnded', at: Date.now(), durationMs: 20 * 60000, afterCall: false });
    await until(page, () => !!document.querySelector('#zelvo-says .says-actions button'));
    await until(page, () => !!document.activeElement?.closest('#term-wrap'));
    await page.keyboard.press('F6');
    await assertFocus(page, 'All done, fresh start', 'F6 leaves the terminal for the wrap-up\'s action');
    await page.keyboard.press('Enter');
    await waitUntil(() => page.sent.some((c) => c.type === 'new-session'), 10000, 'the new-session command');
    await assertFocus(page, '#tab-claude', 'the wrap-up hands the focus to the Claude tab');

    // Claude got the two keys of its question and nothing else: no Tab, no F6, no Escape.
    await waitUntil(() => ptyBytes(page).length >= 2, 10000, 'the two key frames');
    assert.deepEqual(ptyBytes(page), ['\x1b[B', '\r']);
    assert.deepEqual(page.errors, []);
  }));

// Tabs (or Shift+Tabs) from the focused control until it has the focus again: every stop on the
// way is a control the user sees, never the page itself.
async function roundTrip(page, key, what) {
  const start = (await focused(page)).name;
  const stops = [];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press(key);
    const seen = await focused(page);
    assert.ok(seen.visible, `${what}, ${key}: after ${stops.join(', ')} came ${seen.name}, which the user does not see`);
    if (seen.name === start) return stops;
    stops.push(seen.name);
  }
  assert.fail(`${what}, ${key}: 60 presses did not come back to ${start}`);
}

test('in the application window Tab and Shift+Tab come round without a stop on the page itself', () => withZelvo(async (zelvo) => {
  zelvo.publish({ type: 'pin', on: false });
  const page = await openOnline(browser.context, zelvo);
  await until(page, () => window.Zelvo.onboardingDone() && !document.getElementById('pin').hidden);
  await page.focus('#gear');
  const forward = await roundTrip(page, 'Tab', 'the main view');
  assert.deepEqual(forward, ['#pin', '#panel-toggle'], 'the header, then round to the gear');
  assert.deepEqual(await roundTrip(page, 'Shift+Tab', 'the main view'), [...forward].reverse());

  await page.keyboard.press('Enter');
  await until(page, () => window.Zelvo.settingsOpen() && document.activeElement.id === 'set-close');
  const inSettings = await roundTrip(page, 'Tab', 'Settings');
  assert.ok(inSettings.includes('#f-context') && inSettings.includes('#check-update'), inSettings.join(', '));
  assert.deepEqual(await roundTrip(page, 'Shift+Tab', 'Settings'), [...inSettings].reverse());

  // In the terminal, last on the page, Tab is Claude's: it stays there and goes to Claude.
  await page.keyboard.press('Escape');
  await page.evaluate(() => window.Zelvo.panel.open('claude'));
  await until(page, () => !!document.activeElement?.closest('#term-wrap'));
  await page.keyboard.press('Tab');
  await waitUntil(() => ptyBytes(page).includes('\t'), 10000, 'the Tab in the terminal');
  await assertFocus(page, 'terminal', 'Tab in the terminal leaves the focus there');
  assert.deepEqual(page.errors, []);
}));
