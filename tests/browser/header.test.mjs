// The header chips, activity line, "Ask now", banner and empty panel follow the application's events.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startZelvo } from '../lib/zelvo.mjs';
import { launchBrowser, openPage, isOnline, readHeader, readyApp, until, sleep, settle, shotPath, noExtensionFolder, clickForToast, clickAndLook, sentCommands, reconnect } from './support.mjs';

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

// Polls until the page shows what is expected (a partial match of readHeader's result).
async function expectHeader(page, expected) {
  const deadline = Date.now() + 15000;
  let seen;
  for (;;) {
    seen = await readHeader(page);
    const picked = Object.fromEntries(Object.keys(expected).map((k) => [k, seen[k]]));
    try {
      assert.deepEqual(picked, expected);
      return;
    } catch (err) {
      if (Date.now() > deadline) throw err;
    }
    await sleep(50);
  }
}

const CASES = [
  {
    name: 'ready, extension connected, no call',
    events: [
      { type: 'state', state: 'ready', detail: '' }, { type: 'attention', on: false, reason: null },
      { type: 'ext', connected: true }, { type: 'meet', inCall: false, captions: false, app: null },
    ],
    expect: {
      ext: { level: 'ok', title: 'Extension connected', hidden: false },
      call: { level: null, title: 'Not in a Meet call', hidden: false },
      meet: { level: null, title: 'Captions (no call)', hidden: false },
      claude: { level: 'ok', title: 'Claude: ready', hidden: false },
      activity: 'Waiting for a Meet call', ask: 'hidden', banner: null, empty: 'no-call',
    },
  },
  {
    name: 'in a call with captions',
    events: [{ type: 'meet', inCall: true, captions: true, app: null }],
    expect: {
      call: { level: 'ok', title: 'In a Meet call', hidden: false },
      meet: { level: 'ok', title: 'Captions on', hidden: false },
      activity: 'Listening', ask: 'enabled', banner: null, empty: 'listening',
    },
  },
  {
    name: 'in a call without captions',
    events: [{ type: 'meet', inCall: true, captions: false, app: null }],
    expect: {
      meet: { level: 'warn', title: 'Captions are off in Meet', hidden: false },
      activity: 'Captions off', activityLevel: 'bad', ask: 'disabled', empty: 'captions-off',
      banner: { level: 'warn', text: 'Captions are off in Meet. Press c in the Meet tab to turn them on.' },
    },
  },
  {
    name: 'Claude warming up in a call',
    events: [{ type: 'meet', inCall: true, captions: true, app: null }, { type: 'state', state: 'warming', detail: '' }],
    expect: {
      claude: { level: 'warn', title: 'Claude: warming', hidden: false },
      activity: 'Warming up…', ask: 'disabled',
    },
  },
  {
    name: 'Claude starting, with a detail',
    events: [{ type: 'state', state: 'starting', detail: 'launching claude' }],
    expect: { claude: { level: 'warn', title: 'Claude: starting — launching claude', hidden: false }, activity: 'Starting Claude…' },
  },
  {
    name: 'Claude needs the user, empty reason',
    events: [{ type: 'state', state: 'ready', detail: '' }, { type: 'attention', on: true, reason: '' }],
    expect: {
      claude: { level: 'warn', title: 'Claude: ready', hidden: false },
      activity: 'Claude needs you', activityLevel: 'bad',
      banner: { level: 'warn', text: 'Claude needs you: input. Answer it in the Claude tab.' },
    },
  },
  {
    name: 'Claude down',
    events: [{ type: 'attention', on: false, reason: null }, { type: 'state', state: 'down', detail: 'exited with 127' }],
    expect: {
      claude: { level: 'bad', title: 'Claude: down — exited with 127', hidden: false },
      activity: 'Claude stopped', activityLevel: 'bad',
      banner: { level: 'bad', text: 'Claude stopped (exited with 127).' },
    },
  },
  {
    name: 'extension gone during a call clears the call',
    events: [{ type: 'state', state: 'ready', detail: '' }, { type: 'meet', inCall: true, captions: true, app: null }, { type: 'ext', connected: false }],
    expect: {
      ext: { level: 'bad', title: 'Extension not connected', hidden: false },
      call: { level: null, title: 'Not in a Meet call', hidden: false },
      meet: { level: null, title: 'Captions (no call)', hidden: false },
      activity: 'Extension not connected', ask: 'hidden', empty: 'no-ext',
      banner: { level: 'bad', text: "Extension not connected. Reload the Meet tab. If that doesn't help, check it's on in your browser's extensions page." },
    },
  },
  {
    name: 'call ended',
    events: [
      { type: 'ext', connected: true }, { type: 'meet', inCall: true, captions: true, app: null },
      { type: 'meet', inCall: false, captions: false, app: null }, { type: 'callEnded', at: Date.now(), durationMs: 60000, afterCall: false },
    ],
    expect: { call: { level: null, title: 'Call ended', hidden: false }, activity: 'Call ended', empty: 'call-ended', banner: null },
  },
  {
    name: 'a ready update is offered outside a call',
    events: [{ type: 'update', enabled: true, beta: false, ready: '0.4.0', notes: 'Faster answers.', status: null, updated: null }],
    expect: {
      banner: { level: 'info', text: 'Zelvo 0.4.0 is ready. Faster answers. It updates itself when you quit or step away, or restart now.' },
    },
  },
  {
    name: 'but not during a call',
    events: [{ type: 'meet', inCall: true, captions: true, app: null }],
    expect: { banner: null, activity: 'Listening' },
  },
  {
    name: 'audio mode hides the extension chips and shows the helper failure',
    events: [{
      type: 'audio', mode: 'audio', state: 'failed', locale: 'en_US', language: 'en-US', languages: ['en-US', 'de-DE'],
      mic: 'granted', capture: 'ok', detail: '',
    }],
    expect: {
      ext: { level: 'ok', title: 'Extension connected', hidden: true },
      meet: { level: 'ok', title: 'Captions on', hidden: true },
      call: { level: 'ok', title: 'In a call', hidden: false },
      activity: 'Not listening', activityLevel: 'bad',
      banner: { level: 'bad', text: 'Zelvo stopped listening to calls: its audio helper keeps failing.' },
      empty: 'deaf',
    },
  },
];

test('chips, activity line, Ask now, banner and empty panel follow the events', async () => {
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  for (const c of CASES) {
    for (const ev of c.events) zelvo.publish(ev);
    await expectHeader(page, c.expect).catch((err) => {
      err.message = `${c.name}: ${err.message}`;
      throw err;
    });
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('messages in flight count up in the activity line, oldest first, with the progress bar', async () => {
  zelvo.publish({ type: 'audio', mode: 'extension', state: 'starting', locale: '', language: 'en-US', languages: ['en-US'], mic: 'undetermined', capture: 'unknown', detail: '' });
  readyApp(zelvo);
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  await until(page, () => document.getElementById('activity').textContent === 'Listening');
  // Every text the header's live region takes from here on, the same one written again too: a
  // screen reader speaks each write.
  await page.evaluate(() => {
    const region = document.querySelector('header [aria-live], header [role=status]');
    window.spoken = [];
    new MutationObserver(() => window.spoken.push(region.textContent))
      .observe(region, { subtree: true, childList: true, characterData: true });
  });

  const now = Date.now();
  zelvo.publish({ type: 'sent', id: 901, kind: 'auto', at: now - 2340, lines: ['Ana: how do I export?'] });
  zelvo.publish({ type: 'sent', id: 902, kind: 'ask', at: now - 500, lines: [] });
  await until(page, () => document.getElementById('activity').textContent.startsWith('Thinking · '));
  const text = await page.textContent('#activity');
  const secs = Number(/^Thinking · (\d+\.\d)s$/.exec(text)[1]);
  assert.ok(secs >= 2.3 && secs < 2.3 + (Date.now() - now) / 1000 + 0.1, text);
  assert.equal(await page.getAttribute('#progress', 'class'), 'progress on');
  await sleep(500); // a few ticks of the seconds

  zelvo.publish({ type: 'skip', id: 901, ms: 900, waitMs: 0 });
  await until(page, () => /^Asked · \d+\.\ds$/.test(document.getElementById('activity').textContent));
  zelvo.publish({ type: 'timeout', id: 902 });
  await until(page, () => document.getElementById('activity').textContent === 'No answer (timed out)');
  assert.equal(await page.getAttribute('#progress', 'class'), 'progress');
  await until(page, () => document.getElementById('activity').textContent === 'Listening');
  // Seconds ticked for several seconds; the region said each state once.
  assert.deepEqual(await page.evaluate(() => window.spoken), ['Thinking', 'Asked', 'No answer (timed out)', 'Listening']);
  await page.close();
});

test('Ask now and the banner actions send their commands', async () => {
  readyApp(zelvo);
  zelvo.publish({ type: 'attention', on: false, reason: null });
  zelvo.publish({ type: 'update', enabled: true, beta: false, ready: null, notes: null, status: null, updated: null });
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  await until(page, () => !document.getElementById('ask').disabled && !document.getElementById('ask').hidden);
  await page.click('#ask');

  zelvo.publish({ type: 'state', state: 'down', detail: '' });
  await until(page, () => document.getElementById('banner-actions').textContent === 'Restart Claude');
  await page.click('#banner-actions button');
  await until(page, () => document.getElementById('toast').textContent === 'Restarting Claude…');
  // The relaunch reaches the real application, which has no settings: its own "setup" comes
  // first, so the events below are the latest.
  await until(page, () => window.Zelvo.state.claude === 'setup');

  zelvo.publish({ type: 'state', state: 'ready', detail: '' });
  zelvo.publish({ type: 'extension', dir: '/Users/ana/Zelvo', browsers: [
    { id: 'chrome', name: 'Google Chrome', page: 'chrome://extensions' },
    { id: 'brave', name: 'Brave Browser', page: 'brave://extensions' },
  ], preferred: 'brave' });
  zelvo.publish({ type: 'ext', connected: false });
  await until(page, () => document.getElementById('banner-actions').textContent === 'Open Chrome extensions ↗');
  assert.equal(await page.textContent('#banner-body .folder-chip'), '/ana/Zelvo');
  assert.equal(await page.getAttribute('#banner-body .folder-chip', 'title'), '\u2068/Users/ana/Zelvo\u2069\nClick to copy');
  const [chip] = await clickAndLook(page, '#banner-body .folder-chip', ['#banner-body .folder-chip']);
  assert.equal(chip.text, '✓ Copied');
  assert.ok((await clickForToast(page, '#banner-actions button')).startsWith('Opening brave://extensions in Brave Browser…'));

  assert.deepEqual(await sentCommands(page, 3), [
    { type: 'ask' },
    { type: 'relaunch' },
    { type: 'open-extensions', browser: 'brave' },
  ]);
  await page.close();
});

test('the call-language menu switches the language in audio mode', async () => {
  readyApp(zelvo);
  zelvo.publish({ type: 'audio', mode: 'audio', state: 'ready', locale: 'en_US', language: 'en-US', languages: ['en-US', 'de-DE'], mic: 'granted', capture: 'ok', detail: '' });
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  await until(page, () => !document.getElementById('lang-wrap').hidden);
  assert.equal(await page.textContent('#lang'), 'EN');
  assert.equal(await page.getAttribute('#lang', 'title'), 'Zelvo listens for English (US). Click to switch, also during a call.');
  await page.click('#lang');
  const items = await page.$$eval('#lang-menu .menu-item', (els) => els.map((e) => e.textContent));
  assert.deepEqual(items, ['English (US)✓', 'Deutsch', 'More languages…']);
  await page.click('#lang-menu .menu-item:nth-child(2)');
  assert.equal(await page.isHidden('#lang-menu'), true);
  await until(page, () => document.getElementById('toast').textContent === 'Zelvo now listens for Deutsch.');
  // The application's own status for the switch first, so the one below comes after it.
  await until(page, () => window.Zelvo.state.audio?.language === 'de-DE');

  // The application switched: the button shows the pending locale until the helper reports it.
  zelvo.publish({ type: 'audio', mode: 'audio', state: 'ready', locale: 'en_US', language: 'de-DE', languages: ['en-US', 'de-DE'], mic: 'granted', capture: 'ok', detail: '' });
  await until(page, () => document.getElementById('lang').textContent === 'DE …');
  await page.click('#lang');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#lang-menu'), true);
  assert.deepEqual(page.sent, [{ type: 'language', language: 'de-DE' }]);
  zelvo.publish({ type: 'audio', mode: 'extension', state: 'starting', locale: '', language: 'en-US', languages: ['en-US'], mic: 'undetermined', capture: 'unknown', detail: '' });
  await page.close();
});

test('the first update event of a page load announces an installed update, once; errors are toasted', async () => {
  const update = { type: 'update', enabled: true, beta: false, ready: null, notes: null, status: null, updated: '0.3.16' };
  zelvo.publish(update);
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  await until(page, () => document.getElementById('toast').textContent === 'Zelvo updated to 0.3.16');
  zelvo.publish({ type: 'error', message: 'Could not send to Claude' });
  await until(page, () => document.getElementById('toast').textContent === 'Could not send to Claude');
  zelvo.publish({ ...update, status: 'latest' });
  await until(page, () => window.Zelvo.state.update.status === 'latest');
  // A reconnect delivers the latest update event again: still no second announcement.
  await reconnect(page);
  await until(page, () => window.Zelvo.state.online);  // and one frame drawn
  assert.equal(await page.textContent('#toast'), 'Could not send to Claude');
  zelvo.publish({ ...update, updated: null });
  await page.close();
});

test('a refused "Restart to update" is told in plain words, and the refused version is not offered again', async () => {
  const REFUSALS = [
    {
      message: "Zelvo couldn't update: this copy runs from /home/ana/src/zelvo/build, which is not inside an installed application folder (one whose name ends in .app): install Zelvo, start the installed copy and update from there",
      toast: "Zelvo couldn't update: this copy isn't the installed one. Install Zelvo, then update from the installed copy.",
      shot: true,
    },
    {
      message: "Zelvo couldn't update: you can't write the application folder /Apps/Zelvo.app: Permission denied",
      toast: "Zelvo couldn't update: you can't write the application folder /Apps/Zelvo.app: Permission denied.",
    },
  ];
  readyApp(zelvo);
  zelvo.publish({ type: 'attention', on: false, reason: null });
  zelvo.publish({ type: 'update', enabled: true, beta: false, ready: '0.4.0', notes: null, status: 'latest', updated: null });
  for (const { message, toast, shot } of REFUSALS) {
    const page = await openPage(browser.context, zelvo);
    await page.setViewportSize({ width: 700, height: 800 });
    await isOnline(page);
    await until(page, () => window.Zelvo.onboardingDone() && document.getElementById('banner-actions').textContent === 'Restart to update');
    await page.focus('#banner-actions button');
    await page.keyboard.press('Enter');
    await until(page, () => document.getElementById('toast').textContent === 'Updating Zelvo…');
    zelvo.publish({ type: 'error', message });
    await until(page, (t) => document.getElementById('toast').textContent === t, toast);
    // The banner went with its button, and the keyboard went to the gear, not to the page.
    await until(page, () => document.getElementById('banner').hidden);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gear');
    const overlap = await page.evaluate(() => {
      const a = document.getElementById('toast').getBoundingClientRect();
      const b = document.getElementById('mascot').getBoundingClientRect();
      return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    });
    assert.equal(overlap, false, 'the toast is clear of the mascot');
    if (shot) {
      await settle(page);
      await page.screenshot({ path: shotPath('update-refused-700-light.png') });
    }
    // Settings still says it is ready, without the button.
    await page.click('#gear');
    await until(page, () => window.Zelvo.settingsOpen() && document.getElementById('update-status').textContent === 'Zelvo 0.4.0 is ready.');
    assert.equal(await page.isHidden('#install-update'), true);
    assert.deepEqual(page.sent.filter((c) => c.type === 'install-update'), [{ type: 'install-update' }]);
    await page.close();
  }
  zelvo.publish({ type: 'update', enabled: true, beta: false, ready: null, notes: null, status: null, updated: null });
});
