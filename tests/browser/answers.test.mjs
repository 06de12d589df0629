// Answer cards: what a card shows, its link pills, the 30-entry stream, replays and call boundaries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browserForFile, withZelvo, openPage, openOnline, isOnline, readStream, answer, until, sentCommands, settle, clickAndLook } from './support.mjs';

const browser = browserForFile();
const inCall = (fn) => withZelvo(fn, { inCall: true });

const hhmm = (ms) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

test('a card shows the question, its timing, the bullets and the link pills in the order received', () => inCall(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  const sentAt = Date.now() - 60_000;
  zelvo.publish({ type: 'sent', id: 1, kind: 'auto', at: sentAt, lines: ['Ana: does SSO work with Okta?'] });
  zelvo.publish(answer(1, {
    q: 'SSO with Okta', waitMs: 800, ms: 4200,
    bullets: ['SAML and OIDC both work.', 'Set it up under Security.'],
    links: [
      { title: 'SSO guide', url: 'https://www.example.com/docs/sso', internal: false },
      { title: 'Plain', url: 'http://plain.example.org/a', internal: false },
      { title: 'Broken', url: 'http://[oops]/', internal: false },
      { title: 'Runbook', url: 'https://wiki.corp.example/okta', internal: true },
    ],
  }));
  // The flash lasts 3 s from the answer: look for it with the card, not round trips later.
  await until(page, () => document.querySelectorAll('#stream .card').length === 1 &&
    document.getElementById('activity').textContent === 'Answered · 5.0s');
  const [card] = await readStream(page);
  assert.deepEqual(card, {
    q: 'SSO with Okta',
    meta: `5.0s · ${hhmm(sentAt)}`,
    metaTitle: '0.8s before Claude + 4.2s Claude',
    bullets: ['SAML and OIDC both work.', 'Set it up under Security.'],
    links: [
      { title: 'SSO guide', host: 'example.com', copyTitle: 'Copy https://www.example.com/docs/sso', internal: false, href: 'https://www.example.com/docs/sso' },
      { title: 'Plain', host: 'plain.example.org', copyTitle: 'Copy http://plain.example.org/a', internal: false, href: 'http://plain.example.org/a' },
      { title: 'Broken', host: '', copyTitle: 'Copy http://[oops]/', internal: false, href: null },
      { title: 'Runbook', host: 'internal · wiki.corp.example', copyTitle: "Copy https://wiki.corp.example/okta (internal: don't share)", internal: true, href: 'https://wiki.corp.example/okta' },
    ],
    animated: true,
  });
  assert.equal(await page.getAttribute('#empty', 'hidden'), '');

  // An empty question reads "Asked" for an ask and nothing for an automatic message;
  // an answer sent before the page connected shows the current time.
  zelvo.publish({ type: 'sent', id: 2, kind: 'ask', at: Date.now(), lines: [] });
  zelvo.publish(answer(2, { q: '', waitMs: undefined, ms: 1500 }));
  const before = Date.now();
  zelvo.publish(answer(3, { q: '', ms: 0, waitMs: 0 }));
  await until(page, () => document.querySelectorAll('#stream .card').length === 3);
  const shownBetween = [hhmm(before), hhmm(Date.now())];
  const [third, second] = await readStream(page);
  assert.equal(second.q, 'Asked');
  assert.equal(second.meta.split(' · ')[0], '1.5s');
  assert.equal(third.q, '');
  assert.ok(shownBetween.map((t) => `0.0s · ${t}`).includes(third.meta), `${third.meta} is not one of ${shownBetween}`);

  // The newest card is large, older ones are dimmed.
  await settle(page);
  const looks = await page.$$eval('#stream .card', (cards) => cards.map((c) => ({
    size: getComputedStyle(c.querySelector('li')).fontSize, opacity: getComputedStyle(c).opacity,
  })));
  assert.deepEqual(looks.map((l) => l.size), ['21px', '16px', '16px']);
  assert.deepEqual(looks.map((l) => l.opacity), ['1', '0.55', '0.55']);
  assert.deepEqual(page.errors, []);
}));

test('a pill copies its address; its arrow opens through the application or in a new tab without opener or referrer', () => inCall(async (zelvo) => {
  const url = 'https://docs.example.com/guide?x=1';
  zelvo.publish(answer(1, { links: [{ title: 'Guide', url, internal: false }] }));

  const app = await openPage(browser.context, zelvo, { app: true });
  await until(app, () => document.querySelectorAll('#stream .pill').length === 1);
  const [host, pill] = await clickAndLook(app, '.pill-main', ['.pill-host', '.pill']);
  assert.deepEqual([host.text, pill.class], ['✓ Copied', 'pill copied']);
  await until(app, () => document.querySelector('.pill-host').textContent === 'docs.example.com');
  assert.equal(await app.getAttribute('.pill', 'class'), 'pill');
  const pagesBefore = browser.context.pages().length;
  await app.click('.pill-open');
  assert.deepEqual(await sentCommands(app, 1), [{ type: 'open', url }]);
  assert.equal(browser.context.pages().length, pagesBefore);

  const referers = [];
  await browser.context.route('https://docs.example.com/**', (route) => {
    referers.push(route.request().headers().referer ?? null);
    route.fulfill({ status: 200, contentType: 'text/html', body: '<title>guide</title>' });
  });
  const tab = await openPage(browser.context, zelvo, { app: false });
  await until(tab, () => document.querySelectorAll('#stream .pill').length === 1);
  assert.equal(await tab.getAttribute('.pill-open', 'rel'), 'noopener noreferrer');
  assert.equal(await tab.getAttribute('.pill-open', 'target'), '_blank');
  const [opened] = await Promise.all([browser.context.waitForEvent('page'), tab.click('.pill-open')]);
  await opened.waitForLoadState();
  assert.equal(opened.url(), url);
  assert.deepEqual(await opened.evaluate(() => [window.opener, document.referrer]), [null, '']);
  assert.deepEqual(referers, [null]);
  await browser.context.unroute('https://docs.example.com/**');
}));

test('the stream keeps at most 30 entries, call-end labels included, and a new call empties it', () => inCall(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  for (let id = 1; id <= 29; id++) zelvo.publish(answer(id));
  await until(page, () => document.querySelectorAll('#stream .card').length === 29);

  const endedAt = Date.now();
  zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
  zelvo.publish({ type: 'callEnded', at: endedAt, durationMs: 1000, afterCall: false });
  zelvo.publish({ type: 'callEnded', at: endedAt, durationMs: 1000, afterCall: false });
  await until(page, () => document.getElementById('stream').children.length === 30);
  // The page takes events in order: once the pin event after the two call ends is in, so is the second end.
  zelvo.publish({ type: 'pin', on: true });
  await until(page, () => window.Zelvo.state.pinned === true);
  let stream = await readStream(page);
  assert.equal(stream.length, 30, 'a second call end adds no second label, labels never trim');
  assert.deepEqual(stream[0], { label: `Call ended · ${hhmm(endedAt)}` });
  assert.equal(stream[29].q, 'Question 1');

  zelvo.publish(answer(30));
  await until(page, () => document.querySelector('#stream .card .card-q').textContent === 'Question 30');
  stream = await readStream(page);
  assert.equal(stream.length, 30);
  assert.deepEqual([stream[0].q, stream[1].label, stream[29].q], ['Question 30', `Call ended · ${hhmm(endedAt)}`, 'Question 2']);

  zelvo.publish({ type: 'newCall' });
  await until(page, () => document.getElementById('stream').children.length === 0);
  assert.equal(await page.isVisible('#empty'), true);
}));

test('a replay fills the stream without animation or flash; live answers animate', () => inCall(async (zelvo) => {
  for (let id = 1; id <= 3; id++) {
    zelvo.publish({ type: 'sent', id, kind: 'auto', at: Date.now(), lines: [] });
    zelvo.publish(answer(id));
  }
  zelvo.publish({ type: 'sent', id: 4, kind: 'ask', at: Date.now() - 1000, lines: [] });
  const page = await openPage(browser.context, zelvo);
  await until(page, () => document.querySelectorAll('#stream .card').length === 3);
  const replayed = await readStream(page);
  assert.deepEqual(replayed.map((c) => [c.q, c.animated]), [['Question 3', false], ['Question 2', false], ['Question 1', false]]);
  await until(page, () => /^Asked · \d+\.\ds$/.test(document.getElementById('activity').textContent));
  assert.equal(await page.isHidden('#empty'), true);

  zelvo.publish(answer(4, { ms: 900, waitMs: 300 }));
  await until(page, () => document.querySelectorAll('#stream .card').length === 4 &&
    document.getElementById('activity').textContent === 'Answered · 1.2s');
  assert.equal((await readStream(page))[0].animated, true);
}));

test('a page that replays a long history shows the same stream as a page that saw it live', () => inCall(async (zelvo) => {
  const live = await openPage(browser.context, zelvo);
  await isOnline(live);
  const endsAfter = new Set([5, 6, 33, 38]);
  // Each answer has its sent entry, so its clock is the send's and not the minute it was drawn in.
  const sentAt = Date.now() - 60_000;
  for (let id = 1; id <= 40; id++) {
    zelvo.publish({ type: 'sent', id, kind: 'auto', at: sentAt, lines: [] });
    zelvo.publish(answer(id));
    if (endsAfter.has(id)) zelvo.publish({ type: 'callEnded', at: Date.now(), durationMs: 1000, afterCall: false });
  }
  await until(live, () => document.querySelector('#stream .card .card-q')?.textContent === 'Question 40');
  const replayed = await openPage(browser.context, zelvo);
  await until(replayed, () => document.querySelector('#stream .card .card-q')?.textContent === 'Question 40');
  const strip = (entries) => entries.map(({ animated, ...rest }) => rest);
  const liveStream = strip(await readStream(live));
  assert.equal(liveStream.length, 30);
  assert.deepEqual(strip(await readStream(replayed)), liveStream);
}));

// The accessible names of the elements of a role inside an element, as a screen reader lists them.
async function namesOf(page, selector, role) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { nodes } = await cdp.send('Accessibility.queryAXTree', { nodeId, role });
    return nodes.filter((n) => !n.ignored).map((n) => (n.name?.value ?? '').replace(/[\u2066-\u2069]/g, ''));
  } finally {
    await cdp.detach();
  }
}

test('two answers of one title: their cards and transcript markers have names a screen reader tells apart', () => inCall(async (zelvo) => {
  const page = await openOnline(browser.context, zelvo);
  await until(page, () => window.Zelvo.onboardingDone());
  await page.evaluate(() => window.Zelvo.panel.open('transcript'));
  const clock = (ms) => new Date(ms).toTimeString().slice(0, 8);
  const first = Date.now() - 90_000;
  const second = first + 40_000;
  for (const [id, at] of [[1, first], [2, second]]) {
    zelvo.publish({ type: 'sent', id, kind: 'auto', at, lines: [] });
    zelvo.publish(answer(id, { q: 'Latency of the API' }));
  }
  await until(page, () => document.querySelectorAll('#stream .card').length === 2 && document.querySelectorAll('#lines .marker').length === 2);
  assert.deepEqual(await namesOf(page, '#stream', 'article'),
    [`Latency of the API, ${clock(second)}`, `Latency of the API, ${clock(first)}`]);
  assert.deepEqual(await namesOf(page, '#lines', 'button'),
    [`Answered: Latency of the API, ${clock(first)}`, `Answered: Latency of the API, ${clock(second)}`]);
  assert.deepEqual(page.errors, []);
}));
