// The side panel: the transcript in order, "Jump to live", answer markers, the tabs and their
// stored choices, the wrap-up after a call, the pin toasts, and hostile texts in the new fields.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserForFile, withZelvo, openPage, openOnline, isOnline, reconnect, answer, until, sleep, settle, HOSTILE, injected, clickAndLook } from './support.mjs';

const browser = browserForFile();

const two = (n) => String(n).padStart(2, '0');
const clock = (ms) => { const d = new Date(ms); return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`; };
const hhmm = (ms) => clock(ms).slice(0, 5);

const partial = (speaker, text) => ({ type: 'caption', speaker, text, partial: true });
const final = (speaker, text, fields = {}) => ({ type: 'caption', speaker, text, partial: false, revised: false, ...fields });

// The transcript top to bottom, one compact text per element.
function readTranscript(page) {
  return page.evaluate(() => [...document.getElementById('lines').children].map((el) => {
    if (el.classList.contains('line')) {
      const who = el.querySelector('.who');
      return [el.classList.contains('partial') ? '~' : '', el.querySelector('.line-time').textContent, ' ',
        who.classList.contains('me') ? '*' : '', el.querySelector('.line-body').textContent].join('');
    }
    if (el.classList.contains('divider')) return `-- ${el.textContent} --`;
    if (el.classList.contains('marker')) return `[${el.textContent}|${el.title}]`;
    return el.textContent;
  }));
}

const bubble = (page) => page.evaluate(() => {
  const el = document.getElementById('zelvo-says');
  if (el.hidden) return null;
  const arrow = el.querySelector('.arrow');
  return {
    title: el.querySelector('.says-title').textContent,
    text: el.querySelector('.says-text')?.textContent ?? null,
    actions: [...el.querySelectorAll('.says-actions button')].map((b) => b.textContent),
    arrow: arrow ? { label: arrow.getAttribute('aria-label'), hidden: getComputedStyle(arrow).display === 'none', width: Number(arrow.getAttribute('width')) } : null,
  };
});

const panelTab = (page) => page.evaluate(() => window.Zelvo.panel.tab());

test('two speakers: partial lines stay below the finals, one per speaker; markers lead to their answer cards', () => withZelvo(async (zelvo) => {
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  const page = await openOnline(browser.context, zelvo);
  assert.deepEqual(await readTranscript(page), ['Nothing said yet.']);
  const t1 = Date.parse('2026-03-02T09:15:07');

  zelvo.publish(partial('Ana', 'Hello th'));
  zelvo.publish(partial('Me', 'Hi'));
  zelvo.publish(partial('Ana', 'Hello there'));
  await until(page, () => document.querySelector('#lines .partial')?.textContent.endsWith('Hello there'));
  assert.deepEqual(await readTranscript(page), ['~now Ana Hello there', '~now *Me Hi']);

  zelvo.publish(final('Ana', 'Hello there, do you support SSO?', { at: t1 }));
  zelvo.publish(answer(1, { q: 'SSO support' }));
  zelvo.publish(partial('Ana', 'And'));
  const sent = Date.now();
  zelvo.publish(final('Me', 'Yes we do', { revised: true, at: null }));
  await until(page, () => document.querySelectorAll('#lines .line:not(.partial)').length === 2);
  const arrived = Date.now();
  const shown = await readTranscript(page);
  assert.deepEqual(shown.slice(0, 2), [`${clock(t1)} Ana Hello there, do you support SSO?`, '[↳ Answered: SSO support|Show this answer]']);
  assert.equal(shown[3], '~now Ana And');
  assert.equal(shown.length, 4);
  // Without "at" the line shows its arrival time.
  const arrival = shown[2].slice(0, 8);
  assert.ok(arrival >= clock(sent - 1000) && arrival <= clock(arrived), `${arrival} within the publish`);
  assert.equal(shown[2].slice(8), ' *Mecorrected Yes we do');
  assert.equal(await page.textContent('#ticker'), 'Me: Yes we do');

  // The marker scrolls its card into view and highlights it; a card pushed out of the stream is gone.
  assert.equal(await panelTab(page), 'transcript', 'a page loaded during a call shows the transcript');
  const [card] = await clickAndLook(page, '#lines .marker', ['#stream .card']);
  assert.ok(card.class.split(' ').includes('highlight'), card.class);
  await until(page, () => !document.querySelector('#stream .card').classList.contains('highlight'));
  for (let id = 2; id <= 31; id++) zelvo.publish(answer(id));
  await until(page, () => document.querySelectorAll('#lines .marker').length === 31);
  await page.click('#lines .marker');
  await until(page, () => document.getElementById('toast').textContent === 'That answer is no longer on screen.');
  assert.deepEqual(page.errors, []);
}));

test('scrolled up, new lines keep the view and "Jump to live" appears; it scrolls back to the end', () => withZelvo(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  await page.click('#panel-toggle');
  for (let i = 1; i <= 80; i++) zelvo.publish(final('Ana', `Line ${i} of a long call`, { at: Date.now() }));
  await until(page, () => document.querySelectorAll('#lines .line').length === 80);
  const atEnd = () => page.evaluate(() => { const l = document.getElementById('lines'); return l.scrollHeight - l.scrollTop - l.clientHeight < 40; });
  assert.equal(await atEnd(), true, 'following the end while at it');
  assert.equal(await page.isHidden('#live-pill'), true);

  await page.evaluate(() => { document.getElementById('lines').scrollTop = 0; });
  await until(page, () => !document.getElementById('live-pill').hidden);
  assert.equal(await page.textContent('#live-pill'), '↓ Jump to live');
  zelvo.publish(final('Ana', 'One more', { at: Date.now() }));
  await until(page, () => document.querySelectorAll('#lines .line').length === 81);
  assert.equal(await page.evaluate(() => document.getElementById('lines').scrollTop), 0);

  await page.click('#live-pill');
  await until(page, () => document.getElementById('live-pill').hidden);
  assert.equal(await atEnd(), true);
}));

test('a call end: a label, the wrap-up with its arrow to the Claude tab, and "All done, fresh start"', () => withZelvo(async (zelvo) => {
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  const page = await openOnline(browser.context, zelvo);
  zelvo.publish(final('Ana', 'Thanks, bye', { at: Date.now() }));
  zelvo.publish(partial('Me', 'By'));
  await until(page, () => document.getElementById('ticker').textContent === 'Ana: Thanks, bye');

  const endedAt = Date.now();
  zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
  zelvo.publish({ type: 'callEnded', at: endedAt, durationMs: 25 * 60000, afterCall: true });
  await until(page, () => !document.getElementById('zelvo-says').hidden);
  await settle(page);
  assert.deepEqual(await bubble(page), {
    title: 'Hey, your call ended! 🎉 (25 min)',
    text: "Anything else you want to ask Claude from this call? Now's the time!",
    actions: ['All done, fresh start'],
    arrow: { label: 'Claude is on the right', hidden: false, width: await page.evaluate(() => Math.round(document.getElementById('panel').getBoundingClientRect().left - document.getElementById('zelvo-says').getBoundingClientRect().right - 20)) },
  }, 'the arrow spans from the bubble to the panel, 20 px short');
  assert.ok((await bubble(page)).arrow.width >= 64);
  assert.equal(await panelTab(page), 'claude');
  assert.equal(await page.textContent('#ticker'), '');
  assert.deepEqual((await readTranscript(page)).slice(1), [`-- Call ended · ${hhmm(endedAt)} --`], 'partial lines go, a label follows');

  // The arrow hides with the panel and comes back with it.
  await page.click('#p-close');
  await until(page, () => getComputedStyle(document.querySelector('#zelvo-says .arrow')).display === 'none');
  await page.click('#panel-toggle');
  await until(page, () => getComputedStyle(document.querySelector('#zelvo-says .arrow')).display !== 'none');

  await page.click('#zelvo-says .says-actions button');
  assert.deepEqual(page.sent.at(-1), { type: 'new-session', warm: true });
  await until(page, () => document.querySelector('#lines').textContent === 'Nothing said yet.');
  const clean = await bubble(page);
  assert.deepEqual([clean.title, clean.text, clean.actions, clean.arrow], ['All clean! ✨', 'Ready for your next call. See you there 👋', [], null]);
  await until(page, () => document.getElementById('zelvo-says').hidden);
  assert.deepEqual(page.errors, []);
}));

test('the wrap-up title says how long the call was; a rejoin hides it; a second end adds no second label', () => withZelvo(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  zelvo.publish(final('Ana', 'Hi', { at: Date.now() }));
  const cases = [
    [3576000, ' (1 h 0 min)'], [20000, ' (1 min)'], [5400000, ' (1 h 30 min)'], [null, ''], [0, ''],
  ];
  for (const [durationMs, shown] of cases) {
    zelvo.publish({ type: 'callEnded', at: Date.now(), durationMs, afterCall: false });
    await until(page, (t) => !document.getElementById('zelvo-says').hidden && document.querySelector('#zelvo-says .says-title').textContent === t,
      'Hey, your call ended! 🎉' + shown);
    assert.equal((await bubble(page)).text, 'Want to ask Claude anything else about it? A summary, a follow-up email… Now\'s the time!');
    await page.evaluate(() => window.Zelvo.zelvoQuiet());
  }
  assert.equal((await readTranscript(page)).filter((l) => l.startsWith('--')).length, 1);

  zelvo.publish({ type: 'callEnded', at: Date.now(), durationMs: 60000, afterCall: false });
  await until(page, () => !document.getElementById('zelvo-says').hidden);
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  await until(page, () => document.getElementById('zelvo-says').hidden);
  assert.equal(await panelTab(page), 'transcript', 'a call that starts while the wrap-up shows opens the transcript');
}));

test('a replay holding a call end shows no wrap-up and keeps the ticker', () => withZelvo(async (zelvo) => {
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  const page = await openOnline(browser.context, zelvo);
  zelvo.publish(final('Ana', 'First call', { at: Date.now() }));
  await until(page, () => document.getElementById('ticker').textContent === 'Ana: First call');
  await page.evaluate(() => window.Zelvo.socket.close());
  await until(page, () => !window.Zelvo.state.online);
  zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
  zelvo.publish({ type: 'callEnded', at: Date.now(), durationMs: 60000, afterCall: false });
  await isOnline(page);
  await until(page, () => document.querySelectorAll('#lines .divider').length === 1);
  assert.equal((await readTranscript(page)).length, 2);
  await sleep(300);
  assert.equal(await bubble(page), null);
  assert.equal(await page.textContent('#ticker'), 'Ana: First call');
}));

test('tabs: a call start opens the transcript, Claude needing the user opens its tab, a reconnect opens nothing', () => withZelvo(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  assert.equal(await panelTab(page), null);
  assert.equal(await page.getAttribute('#panel-toggle', 'title'), 'Show transcript and Claude');

  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  await until(page, () => window.Zelvo.panel.tab() === 'transcript');
  assert.equal(await page.getAttribute('#panel-toggle', 'title'), 'Hide side panel');
  assert.equal(await page.evaluate(() => document.body.classList.contains('panel-open')), true);

  zelvo.publish({ type: 'attention', on: true, reason: 'permission' });
  await until(page, () => window.Zelvo.panel.tab() === 'claude');
  assert.equal(await page.isVisible('#tab-badge'), true);

  await page.click('#panel-toggle');
  assert.equal(await panelTab(page), null);
  assert.equal(await page.isVisible('#panel'), false);
  await reconnect(page);
  await until(page, () => window.Zelvo.state.attention === 'permission' && window.Zelvo.state.inCall);
  await sleep(200);
  assert.equal(await panelTab(page), null, 'the latest events after a reconnect are no change');

  zelvo.publish({ type: 'attention', on: false, reason: null });
  await until(page, () => document.getElementById('tab-badge').hidden);
  zelvo.publish({ type: 'attention', on: true, reason: 'input' });
  await until(page, () => window.Zelvo.panel.tab() === 'claude');

  // The toggle reopens the last tab.
  await page.click('#tab-transcript');
  await page.click('#panel-toggle');
  await page.click('#panel-toggle');
  assert.equal(await panelTab(page), 'transcript');
}));

test('the resizer keeps 320 px for each side; width and tab survive a reload; stored values count only when valid', () => withZelvo(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  await page.evaluate(() => localStorage.clear());
  await page.click('#panel-toggle');
  const width = () => page.evaluate(() => document.getElementById('panel').getBoundingClientRect().width);
  assert.equal(await width(), 560);

  const drag = async (toX) => {
    const r = await page.locator('#resizer').boundingBox();
    await page.mouse.move(r.x + r.width / 2, r.y + 200);
    await page.mouse.down();
    await page.mouse.move(toX, r.y + 210, { steps: 4 });
    await page.mouse.up();
  };
  await drag(1180);
  assert.equal(await width(), 320);
  await drag(20);
  assert.equal(await width(), 880);
  await drag(500);
  assert.equal(await width(), 700);
  await page.click('#tab-claude');
  assert.deepEqual(await page.evaluate(() => [localStorage.panelW, localStorage.panelTab]), ['700', 'claude']);

  await page.reload();
  await isOnline(page);
  assert.equal(await panelTab(page), null);
  await page.click('#panel-toggle');
  assert.deepEqual([await panelTab(page), await width()], ['claude', 700]);

  // Clamped whenever applied: a narrower window keeps 320 px for the answers.
  await page.setViewportSize({ width: 900, height: 800 });
  await until(page, () => document.getElementById('panel').getBoundingClientRect().width === 580);
  await page.setViewportSize({ width: 1200, height: 800 });
  await until(page, () => document.getElementById('panel').getBoundingClientRect().width === 700);

  for (const [stored, expected] of [['abc', 560], ['', 560], ['-5', 560], ['12.5', 560], ['99999', 880], ['100', 320]]) {
    await page.click('#panel-toggle');
    await page.evaluate((w) => { localStorage.panelW = w; localStorage.panelTab = 'bogus'; }, stored);
    await page.click('#panel-toggle');
    assert.deepEqual([await panelTab(page), await width()], ['transcript', expected], `stored width ${JSON.stringify(stored)}`);
  }
  await page.evaluate(() => localStorage.clear());
}));

test('pin: the first event of a connection draws the button without a toast, a later change toasts; hidden in a browser tab', () => withZelvo(async (zelvo) => {
  zelvo.publish({ type: 'pin', on: false });
  const page = await openOnline(browser.context, zelvo);
  const pin = () => page.evaluate(() => {
    const el = document.getElementById('pin');
    return { hidden: el.hidden, on: el.classList.contains('on'), title: el.title };
  });
  const toast = () => page.evaluate(() => {
    const el = document.getElementById('toast');
    return el.classList.contains('show') ? el.textContent : null;
  });
  await until(page, () => !document.getElementById('pin').hidden);
  assert.deepEqual(await pin(), { hidden: false, on: false, title: 'Keep on top of other windows' });
  assert.equal(await toast(), null);

  await page.click('#pin');
  assert.deepEqual(page.sent.at(-1), { type: 'pin' });
  zelvo.publish({ type: 'pin', on: true });
  await until(page, () => document.getElementById('pin').classList.contains('on'));
  assert.deepEqual(await pin(), { hidden: false, on: true, title: 'Pinned: stays on top of other windows. Click to unpin' });
  // The toast shows for 3.5 s; its text stays after, so it is what a busy machine still sees.
  await until(page, (t) => document.getElementById('toast').textContent === t, 'Pinned: the window stays on top of other windows.');

  await page.evaluate(() => document.getElementById('toast').classList.remove('show'));
  await reconnect(page);
  await until(page, () => window.Zelvo.state.pinned === true);
  await sleep(100);
  assert.equal(await toast(), null, 'the first pin event of a connection');
  zelvo.publish({ type: 'pin', on: false });
  await until(page, () => !document.getElementById('pin').classList.contains('on'));
  await until(page, (t) => document.getElementById('toast').textContent === t, 'Unpinned: the window no longer stays on top.');

  const tab = await openPage(browser.context, zelvo, { app: false });
  await isOnline(tab);
  await until(tab, () => window.Zelvo.state.pinned === false);
  assert.equal(await tab.isHidden('#pin'), true);
}));

test('hostile texts in captions, speakers, markers, notes and the version render as text and run nothing', () => withZelvo(async (zelvo) => {
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  const dialogs = [];
  const page = await openPage(browser.context, zelvo);
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await isOnline(page);
  await page.click('#panel-toggle');
  const clean = await injected(page);
  for (const bad of HOSTILE) {
    zelvo.publish({ type: 'app', version: bad });
    zelvo.publish(partial(bad, bad));
    zelvo.publish(final(bad, bad, { at: Date.now() }));
    zelvo.publish(answer(null, { q: bad }));
    await until(page, (q) => document.querySelector('#lines .marker:last-of-type')?.textContent === '↳ Answered: ' + q, bad);
    const shown = await readTranscript(page);
    assert.equal(shown.at(-2).slice(8), ` ${bad} ${bad}`);
    assert.equal(await page.textContent('#ticker'), `${bad}: ${bad}`);
    assert.equal(await page.textContent('#ver'), 'v' + bad);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('#lines .line')].at(-1).querySelectorAll('b').length +
      document.querySelectorAll('#ticker b').length), 2, 'only the speakers are bold');
    // The language note of audio mode: a code the page does not know shows as itself.
    await page.evaluate((code) => window.Zelvo.hook('transcriptNote', 'Language → ' + code), bad);
    await until(page, (t) => [...document.querySelectorAll('#lines .divider')].at(-1)?.textContent === t, 'Language → ' + bad);
    zelvo.publish({ type: 'callEnded', at: Date.now(), durationMs: 60000, afterCall: false });
    zelvo.publish({ type: 'newCall' });
    await until(page, () => document.getElementById('lines').textContent === 'Nothing said yet.');
    assert.deepEqual(await injected(page), clean, bad);
  }
  assert.deepEqual(dialogs, []);
  assert.deepEqual(page.errors, []);
}));

test('the mascot looks at the pointer and rests when it leaves; the bubble closes by its button or its time', () => withZelvo(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  const pupils = () => page.evaluate(() => [...document.querySelectorAll('#mascot .pupil')].map((p) => p.getAttribute('transform')));
  const rest = await pupils();
  assert.deepEqual(rest, Array(3).fill('translate(0.6 0.9)'));

  await page.mouse.move(1150, 60);
  await until(page, () => document.querySelector('#mascot .pupil').getAttribute('transform') !== 'translate(0.6 0.9)');
  for (const t of await pupils()) {
    const [x, y] = t.match(/-?[\d.]+/g).map(Number);
    assert.ok(x > 1 && y < -1 && Math.abs(Math.hypot(x, y) - 2.3) < 0.02, t);
  }
  await page.evaluate(() => document.dispatchEvent(new MouseEvent('mouseout', { relatedTarget: null })));
  await until(page, () => document.querySelector('#mascot .pupil').getAttribute('transform') === 'translate(0.6 0.9)');

  // Read in the task that opens the bubble: its 400 ms may be over before another round trip.
  const said = await page.evaluate(() => {
    window.Zelvo.zelvoSays('Hello', null, null, 400);
    return { hop: document.getElementById('mascot').classList.contains('hop'), text: document.getElementById('zelvo-says').textContent };
  });
  assert.deepEqual(said, { hop: true, text: '×Hello' });
  await until(page, () => document.getElementById('zelvo-says').hidden);
  assert.equal(await page.evaluate(() => document.getElementById('mascot').classList.contains('hop')), false);

  await page.evaluate(() => window.Zelvo.zelvoSays('Stays', 'until closed'));
  await page.click('#zelvo-says .says-close');
  assert.equal(await page.isHidden('#zelvo-says'), true);
}));
