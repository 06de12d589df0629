// Small windows and long texts: at 700, 900 and 1200 px the content keeps clear of the mascot and
// the bubble of the side panel, a long banner scrolls with its action in view, and text locked in
// a call keeps the text colour.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserForFile, withZelvo, openPage, isOnline, answer, until, settle } from './support.mjs';

const browser = browserForFile();
const WIDTHS = [700, 900, 1200];
const LONG = 'Answers now arrive sooner, the transcript keeps up with two people talking at once, and many smaller fixes. '.repeat(12);

const box = (page, selector) => page.evaluate((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height };
}, selector);

// A new window size is laid out, and what follows it (resize handlers, observers) has run,
// two frames later.
async function resize(page, width) {
  await page.setViewportSize({ width, height: 800 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

test('the answers and onboarding keep clear of the mascot, and the wrap-up bubble of the side panel', () => withZelvo(async (zelvo) => {
  zelvo.publish({ type: 'state', state: 'setup', detail: '' });
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  await until(page, () => !!document.querySelector('#sb-1 .ob-card'));
  // Every overlap seen, so a failure names them all.
  const overlaps = [];
  for (const width of WIDTHS) {
    await resize(page, width);
    const [card, mascot] = [await box(page, '#sb-1 .ob-card'), await box(page, '#mascot')];
    if (card.left < mascot.right) overlaps.push(`onboarding at ${width} px: ${card.left} < ${mascot.right}`);
  }

  zelvo.publish({ type: 'state', state: 'ready', detail: '' });
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  for (let id = 1; id <= 4; id++) zelvo.publish(answer(id, { bullets: [LONG.slice(0, 300), LONG.slice(0, 200)] }));
  await until(page, () => document.querySelectorAll('#stream .card').length === 4 && window.Zelvo.panel.tab() === 'transcript');
  for (const open of [true, false]) {
    if (!open) await page.click('#p-close');
    for (const width of WIDTHS) {
      await resize(page, width);
      const [stream, mascot] = [await box(page, '#stream'), await box(page, '#mascot')];
      if (stream.left < mascot.right) overlaps.push(`answers at ${width} px, panel ${open ? 'open' : 'closed'}: ${stream.left} < ${mascot.right}`);
    }
  }

  zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
  zelvo.publish({ type: 'callEnded', at: Date.now(), durationMs: 60000, afterCall: false });
  await until(page, () => !document.getElementById('zelvo-says').hidden && window.Zelvo.panel.tab() === 'claude');
  for (const width of WIDTHS) {
    await resize(page, width);
    const [bubble, panel] = [await box(page, '#zelvo-says'), await box(page, '#panel')];
    if (bubble.right > panel.left) overlaps.push(`the bubble at ${width} px: ${bubble.right} > ${panel.left}`);
  }
  assert.deepEqual(overlaps, []);
  assert.deepEqual(page.errors, []);
}));

test('a long banner scrolls inside a bounded height and keeps its action in view', () => withZelvo(async (zelvo) => {
  zelvo.publish({ type: 'update', enabled: true, beta: false, ready: '0.4.0', notes: LONG, status: 'latest', updated: null });
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  await until(page, () => document.getElementById('banner-actions').textContent === 'Restart to update');
  for (const width of WIDTHS) {
    await resize(page, width);
    const [banner, action] = [await box(page, '#banner'), await box(page, '#banner-actions button')];
    assert.ok(banner.height <= 0.4 * 800, `the banner at ${width} px is ${banner.height} px high`);
    assert.ok(action.top >= banner.top && action.bottom <= banner.bottom && action.right <= width, `the action at ${width} px`);
    assert.ok(await page.evaluate(() => { const b = document.getElementById('banner-body'); return b.scrollHeight > b.clientHeight; }));
  }
}));

test('in a call, the locked context keeps the text colour and says it is locked', () => withZelvo(async (zelvo) => {
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  await until(page, () => window.Zelvo.onboardingDone());
  await page.click('#gear');
  await page.fill('#f-context', 'Solutions engineer at Acme.');
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  await until(page, () => document.getElementById('f-context').disabled);
  // Settings' own entry animation fades everything in it for a moment.
  await settle(page);
  const seen = await page.evaluate(() => {
    const field = document.getElementById('f-context');
    let opacity = 1;
    for (let el = field; el; el = el.parentElement) opacity *= Number(getComputedStyle(el).opacity);
    const note = field.closest('.set-card').querySelector('.set-locked-note');
    return {
      color: getComputedStyle(field).color === getComputedStyle(document.getElementById('settings')).color,
      opacity,
      note: note && getComputedStyle(note).display !== 'none' ? note.textContent : null,
    };
  });
  assert.deepEqual(seen, { color: true, opacity: 1, note: 'Locked until the call ends' });
}));
