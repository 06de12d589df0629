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
    assert.equal(await page.getAttribute('#banner-body .folder-chip', 'title'), bad + '\nClick to copy');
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
