// Hostile texts in every field the page shows render as plain text, and nothing of them runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startZelvo } from '../lib/zelvo.mjs';
import { launchBrowser, openPage, isOnline, readHeader, readStream, until, HOSTILE, injected, noExtensionFolder, clickForToast } from './support.mjs';

let zelvo;
let browser;
before(async () => {
  zelvo = await startZelvo();
  noExtensionFolder(zelvo);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await zelvo?.stop();
});

test('hostile texts in every shown field render as text and run nothing', async () => {
  const dialogs = [];
  const page = await openPage(browser.context, zelvo);
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await isOnline(page);
  const clean = await injected(page);

  for (const bad of HOSTILE) {
    const safeUrl = 'https://example.com/?q=' + encodeURIComponent(bad);
    zelvo.publish({ type: 'app', version: bad });
    zelvo.publish({ type: 'state', state: 'ready', detail: '' });
    zelvo.publish({ type: 'ext', connected: true });
    zelvo.publish({ type: 'meet', inCall: true, captions: true, app: bad });
    zelvo.publish({
      type: 'answer', id: null, q: bad, bullets: [bad, bad], ms: 1000, waitMs: 0,
      links: [{ title: bad, url: safeUrl, internal: false }, { title: bad, url: bad, internal: true }],
    });
    await until(page, (q) => document.querySelector('#stream .card .card-q')?.textContent === q, bad);
    const [card] = await readStream(page);
    assert.equal(card.q, bad);
    assert.deepEqual(card.bullets, [bad, bad]);
    assert.deepEqual(card.links.map((l) => [l.title, l.href]), [[bad, safeUrl], [bad, null]], 'only the web address is clickable');
    assert.equal(await page.getAttribute('#stream .card .pill-open', 'aria-label'), 'Open ' + bad);
    assert.equal(await page.title(), 'Zelvo v' + bad);

    zelvo.publish({ type: 'state', state: 'down', detail: bad });
    await until(page, () => window.Zelvo.state.claude === 'down');
    await until(page, (t) => document.getElementById('banner-body').textContent === t, `Claude stopped (${bad}).`);
    assert.equal((await readHeader(page)).claude.title, 'Claude: down — ' + bad);

    zelvo.publish({ type: 'attention', on: true, reason: bad });
    await until(page, (t) => document.getElementById('banner-body').textContent === t, `Claude needs you: ${bad}. Answer it in the Claude tab.`);
    zelvo.publish({ type: 'attention', on: false, reason: null });
    zelvo.publish({ type: 'state', state: 'ready', detail: '' });

    zelvo.publish({ type: 'error', message: bad });
    await until(page, (t) => document.getElementById('toast').textContent === t, bad);

    zelvo.publish({ type: 'extension', dir: bad, browsers: [{ id: bad, name: bad, page: bad }], preferred: bad });
    zelvo.publish({ type: 'ext', connected: false });
    await until(page, () => !!document.querySelector('#banner-body .folder-chip'));
    assert.equal(await page.textContent('#banner-body .folder-chip'), bad);
    assert.equal(await page.getAttribute('#banner-body .folder-chip', 'title'), `\u2068${bad}\u2069\nClick to copy`);
    assert.ok((await clickForToast(page, '#banner-actions button')).startsWith(`Opening ${bad} in ${bad}…`));
    assert.deepEqual(page.sent.at(-1), { type: 'open-extensions', browser: bad });

    zelvo.publish({ type: 'ext', connected: true });
    zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
    zelvo.publish({ type: 'update', enabled: true, beta: false, ready: bad, notes: bad, status: null, updated: null });
    await until(page, (t) => document.getElementById('banner-body').textContent === t,
      `Zelvo ${bad} is ready. ${bad} It updates itself when you quit or step away, or restart now.`);
    zelvo.publish({ type: 'update', enabled: true, beta: false, ready: null, notes: null, status: null, updated: null });

    // Audio mode shows the meeting application and the language codes.
    zelvo.publish({ type: 'audio', mode: 'audio', state: 'ready', locale: '', language: bad, languages: [bad], mic: 'granted', capture: 'ok', detail: '' });
    zelvo.publish({ type: 'meet', inCall: true, captions: true, app: bad });
    await page.evaluate(() => { window.Zelvo.flags.flash = null; }); // the answer's flash would hide the line for 3 s
    await until(page, (t) => document.getElementById('activity').textContent === t, 'Listening · ' + bad);
    assert.equal((await readHeader(page)).call.title, 'In a call · ' + bad);
    await page.click('#lang');
    assert.equal(await page.textContent('#lang-menu .menu-item'), bad + '✓');
    await page.keyboard.press('Escape');
    zelvo.publish({ type: 'audio', mode: 'extension', state: 'starting', locale: '', language: 'en-US', languages: ['en-US'], mic: 'undetermined', capture: 'unknown', detail: '' });

    await page.hover('#stream .card');
    assert.deepEqual(await injected(page), clean, bad);
  }
  assert.deepEqual(dialogs, []);
  assert.deepEqual(page.errors, []);
  assert.ok(!page.sent.some((c) => c.type === 'open'), 'no link was opened');

  // The page's policy refuses code from strings and any outside connection.
  const refused = await page.evaluate(async () => {
    setTimeout('window.__pwned = "string timer"', 0);
    const outside = await fetch('http://example.invalid/').then(() => 'fetched', () => 'refused');
    await new Promise((r) => setTimeout(r, 50));
    return [window.__pwned ?? null, outside];
  });
  assert.deepEqual(refused, [null, 'refused']);
  await page.close();
});

// Whether the characters of each of the page's words are laid out from left to right, as
// English is: a value's unterminated right-to-left override that leaks turns them around.
const wordsInOrder = (page, selector, words) => page.evaluate(([sel, list]) => list.map((word) => {
  const walker = document.createTreeWalker(document.querySelector(sel), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const at = node.data.indexOf(word);
    if (at < 0) continue;
    const boxes = [];
    for (let i = at; i < at + word.length; i++) {
      if (node.data[i] === ' ') continue;
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      boxes.push(range.getBoundingClientRect());
    }
    // Compared within a line: where the words wrap, the next line starts at the left again.
    const pairs = boxes.slice(1).map((b, i) => [boxes[i], b]).filter(([a, b]) => Math.abs(a.top - b.top) < 1);
    return pairs.length > 0 && pairs.every(([a, b]) => b.left > a.left) ? 'in order' : 'turned';
  }
  return 'missing';
}), [selector, words]);

test('an unterminated right-to-left override in a shown value leaves the page\'s own words in order', async () => {
  const RLO = '\u202e';
  const PDI = '\u2069';
  // The pop first: a value that ends its own isolation early, then overrides the rest.
  const evil = (text) => PDI + RLO + text;
  zelvo.publish({ type: 'app', version: '0.3.16' });
  zelvo.publish({ type: 'audio', mode: 'extension', state: 'starting', locale: '', language: 'en-US', languages: ['en-US'], mic: 'undetermined', capture: 'unknown', detail: '' });
  zelvo.publish({ type: 'update', enabled: true, beta: false, ready: null, notes: null, status: null, updated: null });
  zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
  zelvo.publish({ type: 'ext', connected: true });
  zelvo.publish({ type: 'state', state: 'ready', detail: '' });
  // Onboarding first: Claude waits for the user before the page ever finished it.
  zelvo.publish({ type: 'attention', on: true, reason: evil('approve a tool') });
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  await until(page, () => !!document.querySelector('#sb-2 .ob-note'));
  // What each place shows, compared once at the end, so a failure names every place that turns.
  const seen = {};
  const expected = {};
  const look = async (what, where, words) => {
    seen[what] = await wordsInOrder(page, where, words);
    expected[what] = words.map(() => 'in order');
  };
  await look('onboarding: the reason', '#sb-2', ['Answer in the terminal below']);

  zelvo.publish({ type: 'attention', on: false, reason: null });
  await until(page, () => window.Zelvo.onboardingDone());

  const CASES = [
    {
      what: 'the reason', where: '#banner-body', words: ['Answer it in the Claude tab'],
      events: [{ type: 'attention', on: true, reason: evil('approve a tool') }],
    },
    {
      what: 'the detail', where: '#banner-body', words: [').'],
      events: [{ type: 'attention', on: false, reason: null }, { type: 'state', state: 'down', detail: evil('exited with 1') }],
    },
    {
      what: 'the version and the notes', where: '#banner-body', words: ['is ready', 'It updates itself when you quit'],
      events: [{ type: 'state', state: 'ready', detail: '' }, { type: 'update', enabled: true, beta: false, ready: evil('0.4.0'), notes: evil('Faster answers.'), status: null, updated: null }],
    },
    {
      what: 'a speaker', where: '#lines', words: ['Hello there'], tab: '#tab-transcript',
      events: [{ type: 'meet', inCall: true, captions: true, app: null }, { type: 'caption', speaker: evil('Ana'), text: 'Hello there', partial: false, revised: true, at: Date.now() }],
    },
  ];
  for (const c of CASES) {
    for (const ev of c.events) zelvo.publish(ev);
    await until(page, ([sel, word]) => document.querySelector(sel)?.textContent.includes(word), [c.where, c.words[0]]);
    if (c.tab) await page.click(c.tab);
    // Shown, not only written: a hidden element lays out no characters to compare.
    await until(page, (sel) => document.querySelector(sel).getClientRects().length > 0, c.where);
    await look(c.what, c.where, c.words);
  }

  // The ready version in Settings, and the folder chip's tooltip, which can hold no element.
  zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
  await page.click('#gear');
  await until(page, () => document.getElementById('update-status').textContent.endsWith('is ready.'));
  await look('Settings: the version', '#update-status', ['is ready']);
  await page.keyboard.press('Escape');
  zelvo.publish({ type: 'extension', dir: evil('/home/ana/Zelvo'), browsers: [], preferred: null });
  zelvo.publish({ type: 'ext', connected: false });
  await until(page, () => !!document.querySelector('#banner-body .folder-chip'));
  seen['the folder chip\'s tooltip'] = await page.getAttribute('#banner-body .folder-chip', 'title');
  expected['the folder chip\'s tooltip'] = `\u2068${RLO}/home/ana/Zelvo\u2069\nClick to copy`;

  // A toast: the extensions page and the browser, with the page's words between them.
  zelvo.publish({ type: 'extension', dir: '/home/ana/Zelvo', preferred: 'chrome', browsers: [{ id: 'chrome', name: evil('Chrome'), page: evil('chrome://extensions') }] });
  await until(page, () => document.querySelector('#banner-actions .btn')?.textContent === 'Open Chrome extensions ↗');
  // The application's answer to the command (no such browser here) would replace the toast.
  await page.evaluate(() => { window.Zelvo.send = () => {}; });
  await page.click('#banner-actions .btn');
  await until(page, () => document.getElementById('toast').textContent.startsWith('Opening '));
  await look('the extensions toast', '#toast', ['Opening', ' in ']);
  assert.deepEqual(seen, expected);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a long unbroken toast stays inside a narrow window', async () => {
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  await page.setViewportSize({ width: 700, height: 600 });
  zelvo.publish({ type: 'error', message: 'x'.repeat(10000) });
  await until(page, () => document.getElementById('toast').textContent.length === 10000);
  // The text itself wraps inside its box, and the box stays inside the window.
  const box = await page.$eval('#toast', (el) => {
    const r = el.getBoundingClientRect();
    return {
      inside: r.left >= 0 && r.right <= window.innerWidth && r.top >= 0, wraps: el.scrollWidth <= el.clientWidth,
      lowHalf: r.top > window.innerHeight / 2,
    };
  });
  assert.deepEqual(box, { inside: true, wraps: true, lowHalf: true });
  await page.close();
});

test('only the page\'s own scripts run, and the element builder makes no handler out of a text', async () => {
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  const result = await page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.__pwned = "inline script"';
    document.body.append(script);
    const built = window.Zelvo.h('button', { onclick: 'window.__pwned = "attribute"', onMouseOver: 'x', title: 't' });
    document.body.append(built);
    built.click();
    let called = false;
    window.Zelvo.h('button', { onclick: () => { called = true; } }).click();
    return { pwned: window.__pwned ?? null, attrs: built.getAttributeNames(), called };
  });
  assert.deepEqual(result, { pwned: null, attrs: ['title'], called: true });
  const policy = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
  assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]+=*')+;/);
  assert.deepEqual(page.errors, []);
  await page.close();
});
