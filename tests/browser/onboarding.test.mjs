// Onboarding: from a first run to a connected extension, the statuses of each step, skipping,
// audio permissions, and a working application that goes straight to the main view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { SOURCE_DIR, startZelvo } from '../lib/zelvo.mjs';
import { makeStandin } from '../lib/standin.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';
import { ROOT, launchBrowser, openPage, isOnline, until, sleep, settle, shotPath, readyApp, idleMutations, HOSTILE, injected, noExtensionFolder, clickForToast, sentCommands, withFirstRun } from './support.mjs';

const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));
// With the side panel's terminal in the tree, the trust question is answered in the page itself.
const HAS_TERMINAL = existsSync(join(ROOT, 'ui', 'terminal.js'));
const TRUST = 'Do you trust the files in this folder?';
const EXTENSION = {
  type: 'extension', dir: '/Users/ana/Zelvo', preferred: 'chrome',
  browsers: [{ id: 'chrome', name: 'Google Chrome', page: 'chrome://extensions' }],
};

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function readOnboarding(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const current = [1, 2, 3].find((n) => !$('sb-' + n).hidden) ?? null;
    return {
      onboarding: document.body.classList.contains('onboarding'),
      marks: [1, 2, 3].map((n) => $('st-' + n).querySelector('.st-mark').textContent),
      statuses: [1, 2, 3].map((n) => $('ss-' + n).textContent),
      classes: [1, 2, 3].map((n) => [...$('st-' + n).classList].filter((c) => c !== 'st').join(' ')),
      step3: $('stt-3').textContent + $('sl-3').textContent,
      current,
      body: current ? $('sb-' + current).innerText.replace(/\s+/g, ' ').trim() : null,
      lead: document.querySelector('#sb-2 .ob-lead-slot')?.innerText.replace(/\s+/g, ' ').trim() ?? null,
    };
  });
}

// Both colour schemes of what the page shows now.
async function shoot(page, name) {
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await settle(page);
    await page.screenshot({ path: shotPath(`${name}-${colorScheme}.png`), animations: 'disabled' });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

async function connectExtension(zelvo) {
  const ext = new WebSocket(`ws://127.0.0.1:${zelvo.port}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
  await new Promise((resolve, reject) => { ext.once('open', resolve); ext.once('error', reject); });
  return ext;
}

test('a first run: the settings, the trust question in the terminal, then the extension', async () => {
  const claude = makeStandin({ question: TRUST, untilEnter: true });
  const zelvo = await startZelvo({ standin: claude, env: { ZELVO_WARMUP: 'off' } });
  noExtensionFolder(zelvo);
  let ext = null;
  try {
    const page = await openPage(browser.context, zelvo);
    await isOnline(page);
    await until(page, () => !!document.querySelector('#sb-1 #f-context') && !document.querySelector('#f-connectors .muted'));
    let seen = await readOnboarding(page);
    assert.deepEqual(seen.statuses, ['Your role and sources', 'Next', 'Next']);
    assert.deepEqual(seen.marks, ['1', '2', '3']);
    assert.deepEqual(seen.classes, ['current', '', '']);
    assert.equal(seen.step3, 'Connect the extension (Google Meet only)');
    assert.equal(seen.current, 1);
    assert.match(seen.body, /^Who you are and where Claude should look for answers\. This stays on this computer\. About you /);
    assert.equal(await page.isVisible('header'), false);
    assert.deepEqual(await page.$$eval('#sb-1 .set-tag', (tags) => tags.filter((t) => getComputedStyle(t).display !== 'none').length), 0);
    await shoot(page, 'onboarding-1');
    assert.deepEqual(await idleMutations(page, ['#onboard']), []);

    // An empty context is refused in the page.
    await page.click('#sb-1 .btn.primary');
    await until(page, () => document.getElementById('toast').textContent === 'Add a line about your role and company so Claude knows what to look for.');
    assert.equal(await page.getAttribute('#f-context', 'class'), 'field error');
    assert.equal(existsSync(join(zelvo.dataDir, 'config.json')), false);

    await page.fill('#f-context', 'Support lead at Acme.');
    await page.click('#sb-1 .btn.primary');
    await until(page, () => document.getElementById('toast').textContent === 'Saved. Starting Claude…');
    assert.equal(JSON.parse(readFileSync(join(zelvo.dataDir, 'config.json'), 'utf8')).context, 'Support lead at Acme.');

    // No session record while the question waits: Claude needs the user.
    await until(page, () => window.Zelvo.state.attention === 'a question in its terminal');
    seen = await readOnboarding(page);
    assert.deepEqual(seen.statuses, ['Saved · Edit', 'Needs you', 'Next']);
    assert.deepEqual(seen.marks, ['✓', '!', '3']);
    assert.deepEqual(seen.classes, ['done', 'current attention', '']);
    assert.equal(seen.lead, 'Claude asks: “Do you trust the files in this folder?” ' +
      "That folder is Zelvo's own workspace; nothing of yours is in it. Click into the terminal below (or press F6), press ↓ to select " +
      '“Yes, I trust this folder”, then press Enter. Claude only asks once.');
    assert.equal(await page.$eval('#sb-2 .term-slot', (el) => el.getBoundingClientRect().height), 300);
    if (HAS_TERMINAL) {
      await until(page, (q) => !!document.querySelector('#sb-2 .term-slot #term-wrap') &&
        document.querySelector('#sb-2 .term-slot').textContent.includes(q), TRUST);
      await shoot(page, 'onboarding-2-trust');
      await page.click('#sb-2 .term-slot');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
    } else {
      await shoot(page, 'onboarding-2-trust');
      const pty = new WebSocket(`ws://127.0.0.1:${zelvo.port}/pty?t=${zelvo.token}`, { origin: `http://127.0.0.1:${zelvo.port}` });
      await new Promise((resolve, reject) => { pty.once('open', resolve); pty.once('error', reject); });
      pty.send(Buffer.from('\x1b[B\r'), { binary: true });
      pty.close();
    }
    await claude.waitFor((e) => e.event === 'answered-question', 10000, 'the answer to the question');

    // Claude runs: the extension step, with the folder.
    zelvo.publish(EXTENSION);
    await until(page, () => !document.getElementById('sb-3').hidden && !!document.querySelector('#sb-3 .folder-chip'));
    seen = await readOnboarding(page);
    assert.deepEqual(seen.statuses, ['Saved · Edit', 'Running', 'Not connected yet']);
    assert.deepEqual(seen.classes, ['done', 'done', 'current']);
    const drawings = await page.$$eval('#sb-3 .drawing', (els) => els.map((d) => [d.getAttribute('aria-label'), d.innerText.replace(/\s+/g, ' ').trim()]));
    assert.deepEqual(drawings, [
      ['Developer mode switch at the top right of the extensions page: click it to turn it on', 'chrome://extensions Extensions Developer mode'],
      ['Click the Load unpacked button, first in the row below the header', 'Load unpacked Pack extension Update'],
      ['File picker: go to the folder, then click Select', 'Go to the folder: /ana/Zelvo Cancel Select'],
    ]);
    assert.match(seen.body, /Opens in Google Chrome\. Using another browser\? Open its extensions page instead, e\.g\. chrome:\/\/extensions\./);
    if (HAS_TERMINAL) assert.equal(await page.$('#sb-2 #term-wrap, #sb-3 #term-wrap'), null, 'the terminal left the checklist');
    await shoot(page, 'onboarding-3');
    assert.deepEqual(await idleMutations(page, ['#onboard']), []);

    assert.ok((await clickForToast(page, '#sb-3 .btn')).startsWith('Opening chrome://extensions in Google Chrome…'));
    assert.deepEqual(page.sent, [{ type: 'open-extensions', browser: 'chrome' }]);

    // The extension connects: the application opens.
    ext = await connectExtension(zelvo);
    await until(page, () => window.Zelvo.onboardingDone());
    seen = await readOnboarding(page);
    assert.equal(seen.onboarding, false);
    assert.equal(await page.isVisible('header'), true);
    assert.equal(await page.isVisible('#onboard'), false);
    if (HAS_TERMINAL) assert.notEqual(await page.$('#view-claude #term-wrap'), null, 'the terminal moved into the Claude view');

    // Once done it stays done, also when Claude stops.
    zelvo.publish({ type: 'state', state: 'down', detail: 'Claude exited' });
    await until(page, () => window.Zelvo.state.claude === 'down');
    assert.equal((await readOnboarding(page)).onboarding, false);
    assert.deepEqual(page.errors, []);
  } finally {
    ext?.close();
    await zelvo.stop();
    rmSync(claude.dir, { recursive: true, force: true });
  }
});

test('a first run without Claude Code in a window of the default size: the button in view, the error alone', () => withFirstRun(browser.context,
  { exit: true, exitCode: 127, mcpList: { stdout: '', stderr: 'bash: claude: command not found', code: 127 } }, async ({ page }) => {
    assert.deepEqual(page.viewportSize(), { width: 1200, height: 800 });
    // The step's button is on screen and uncovered without scrolling, and the field last in the
    // form, reached by the keyboard, is not hidden behind it.
    const inView = (sel) => page.evaluate((s) => {
      const el = document.querySelector(s);
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.top >= 0 && r.bottom <= window.innerHeight && (hit === el || el.contains(hit));
    }, sel);
    const button = '#sb-1 .ob-actions .btn';
    assert.equal(await inView(button), true, 'Save & start Claude shows in the first screen');
    // The connectors line says what is missing, and the line after it how to get it.
    assert.match(await page.innerText('#sb-1'), new RegExp('Could not list your connectors: the claude command was not found\\. Claude will use web search only\\.\\s+' +
      'To install Claude Code, run npm install -g @anthropic-ai/claude-code in a terminal, then run claude once there to log in\\.'));
    await page.focus('#sites-input');
    assert.deepEqual([await inView('#sites-input'), await inView(button)], [true, true]);

    // What shows while step 2 says "Stopped": never the save's toast beside its error.
    await page.evaluate(() => {
      const toast = document.getElementById('toast');
      const status = document.getElementById('ss-2');
      window.beside = [];
      new MutationObserver(() => {
        if (status.textContent === 'Stopped' && toast.classList.contains('show')) window.beside.push(toast.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class'] });
    });
    await page.fill('#f-context', 'Support lead at Acme.');
    await page.click(button);
    await until(page, () => document.getElementById('ss-2').textContent === 'Stopped');
    await sleep(500);
    assert.deepEqual(await page.evaluate(() => window.beside), []);
    // The application's detail is a sentence of its own before the page's.
    assert.match((await readOnboarding(page)).lead, /^Claude stopped\. Claude exited: the claude command was not found\. .*[^.]\. If the terminal below says not found, check that claude works in your own terminal, then try again\. Try again$/);
    await shoot(page, 'onboarding-2-error');
    assert.deepEqual(page.errors, []);
  }));

test('each state of Claude and of the extension step, and skipping the extension for one page load', async () => {
  const zelvo = await startZelvo();
  noExtensionFolder(zelvo);
  try {
    const page = await openPage(browser.context, zelvo);
    await isOnline(page);
    const CASES = [
      {
        events: [{ type: 'state', state: 'starting', detail: '' }],
        statuses: ['Saved · Edit', 'Starting…', 'Next'], body: 'Starting Claude Code…',
      },
      {
        events: [{ type: 'state', state: 'warming', detail: '' }],
        statuses: ['Saved · Edit', 'Warming up…', 'Next'], body: 'Warming up: loading its tools and running a first search (about 10 s)…',
      },
      {
        events: [{ type: 'attention', on: true, reason: 'dialog open' }],
        statuses: ['Saved · Edit', 'Needs you', 'Next'], body: 'Claude needs you (dialog open). Answer in the terminal below.',
      },
      {
        events: [{ type: 'attention', on: false, reason: null }, { type: 'state', state: 'down', detail: 'exited with 127' }],
        statuses: ['Saved · Edit', 'Stopped', 'Next'], marks: ['✓', '!', '3'],
        body: 'Claude stopped. exited with 127. If the terminal below says not found, check that claude works in your own terminal, then try again. Try again',
      },
      {
        events: [{ type: 'state', state: 'ready', detail: '' }, { type: 'ext', connected: false }],
        statuses: ['Saved · Edit', 'Running', 'Not connected yet'],
        body: /^On this computer, Zelvo follows .* Type chrome:\/\/extensions in your browser's address bar\. .*Choose this folder and click Select: Go to the folder: Zelvo Cancel Select .*Continue without the extension for now$/,
      },
    ];
    for (const c of CASES) {
      for (const ev of c.events) zelvo.publish(ev);
      await until(page, (want) => [1, 2, 3].map((n) => document.getElementById('ss-' + n).textContent).join('|') === want, c.statuses.join('|'));
      const seen = await readOnboarding(page);
      if (c.marks) assert.deepEqual(seen.marks, c.marks);
      if (c.body instanceof RegExp) assert.match(seen.body, c.body);
      else assert.equal(seen.body.startsWith(c.body), true, `${seen.body} starts with ${c.body}`);
      if (c.statuses[1] === 'Stopped') {
        await page.click('#sb-2 .btn');
        await until(page, () => document.getElementById('toast').textContent === 'Restarting Claude…');
        assert.deepEqual(page.sent.at(-1), { type: 'relaunch' });
      }
    }

    await page.click('text=Continue without the extension for now');
    await until(page, () => window.Zelvo.onboardingDone());
    assert.equal(await page.isVisible('header'), true);

    // Skipping lasts for the page load only.
    const again = await openPage(browser.context, zelvo);
    await isOnline(again);
    await until(again, () => document.getElementById('ss-3').textContent === 'Not connected yet');
    assert.equal(await again.evaluate(() => window.Zelvo.onboardingDone()), false);
    // "Edit" on the first step opens Settings over the checklist; Escape closes it again.
    await again.click('#ss-1 .link');
    await until(again, () => !document.getElementById('settings').hidden);
    await again.keyboard.press('Escape');
    await until(again, () => document.getElementById('settings').hidden);
    assert.deepEqual([page.errors, again.errors], [[], []]);
  } finally {
    await zelvo.stop();
  }
});

test('audio mode: one permission request after the helper started, the rows, and a skip that lasts', async () => {
  const zelvo = await startZelvo();
  const audio = (fields) => zelvo.publish({
    type: 'audio', mode: 'audio', state: 'ready', locale: 'en-US', language: 'en-US', languages: ['en-US'],
    mic: 'undetermined', capture: 'unknown', detail: '', ...fields,
  });
  try {
    zelvo.publish({ type: 'state', state: 'ready', detail: '' });
    audio({ state: 'starting' });
    const page = await openPage(browser.context, zelvo);
    await isOnline(page);
    await until(page, () => document.getElementById('ss-3').textContent === 'Not allowed yet');
    let seen = await readOnboarding(page);
    assert.equal(seen.step3, 'Allow call audio');
    assert.equal(seen.body, 'Zelvo hears your calls on this computer and transcribes them here. When macOS asks, click Allow for both. ' +
      "Microphone Waiting for you Your side of the call. System audio Checking… The other side: the call app's sound. " +
      'This step completes by itself once both are allowed. Continue without call audio for now');
    await sleep(500);  // time for a request, which must not come
    assert.deepEqual(page.sent, [], 'no request while the helper starts');

    audio({});
    await until(page, () => window.Zelvo.state.audio.state === 'ready');
    audio({ mic: 'denied', capture: 'denied' });
    await until(page, () => document.querySelectorAll('#sb-3 .perm-fix').length === 2);
    audio({ state: 'failed', mic: 'denied', capture: 'denied' });
    await until(page, () => document.getElementById('sb-3').textContent.includes("Zelvo's audio helper keeps failing."));
    seen = await readOnboarding(page);
    assert.match(seen.body, /Microphone Not allowed Your side of the call\. macOS won't ask again\. Turn on Zelvo under Privacy & Security → Microphone\. Open System Settings ↗ Check again/);
    assert.match(seen.body, /System audio Not allowed yet .* in System Audio Recording Only\. Zelvo checks again when you come back to this window\. Open System Settings ↗ Check again/);
    await page.click('#sb-3 .ob-note .btn');
    const fixes = await page.$$('#sb-3 .perm-fix .btn');
    for (const b of fixes) await b.click();
    assert.deepEqual(await sentCommands(page, 6), [
      { type: 'request-permissions' },
      { type: 'restart-audio' },
      { type: 'open-privacy', pane: 'microphone' }, { type: 'check-permissions' },
      { type: 'open-privacy', pane: 'capture' }, { type: 'check-permissions' },
    ]);

    await page.click('text=Continue without call audio for now');
    await until(page, () => window.Zelvo.onboardingDone());
    // The skip is stored: the next page load goes straight on.
    const again = await openPage(browser.context, zelvo);
    await until(again, () => window.Zelvo.state.audio !== null && window.Zelvo.onboardingDone());
    assert.deepEqual([page.errors, again.errors], [[], []]);
  } finally {
    await zelvo.stop();
  }
});

test('a working application opens without showing any step', async () => {
  const zelvo = await startZelvo();
  try {
    readyApp(zelvo);
    zelvo.publish({ type: 'attention', on: false, reason: null });
    const page = await browser.context.newPage();
    // Counts every step body built from the first script on.
    await page.addInitScript(() => {
      window.__built = [];
      new MutationObserver((list) => {
        for (const m of list) if (/^sb-[23]$/.test(m.target.id) && m.addedNodes.length) window.__built.push(m.target.id);
      }).observe(document, { subtree: true, childList: true });
    });
    await page.goto(`http://127.0.0.1:${zelvo.port}/?app=1&t=${zelvo.token}`);
    await until(page, () => window.Zelvo.onboardingDone());
    assert.deepEqual(await page.evaluate(() => window.__built), []);
    assert.equal(await page.isVisible('header'), true);
  } finally {
    await zelvo.stop();
  }
});

test('the page names the Mac only on a Mac, and elsewhere the computer', async () => {
  const zelvo = await startZelvo();
  try {
    const CASES = [
      { mac: false, computer: 'this computer', toast: 'Opening chrome://extensions in Google Chrome…', macNote: false },
      { mac: true, computer: 'this Mac', toast: 'Opening chrome://extensions in Google Chrome… The first time, macOS asks to let Zelvo control it: click OK.', macNote: true },
    ];
    for (const { mac, computer, toast, macNote } of CASES) {
      zelvo.publish({ type: 'state', state: 'setup', detail: '' });
      const page = await openPage(browser.context, zelvo, { mac });
      await until(page, () => !!document.querySelector('#sb-1 .ob-text'));
      assert.equal(await page.textContent('#sb-1 .ob-text'), `Who you are and where Claude should look for answers. This stays on ${computer}.`);
      zelvo.publish(EXTENSION);
      zelvo.publish({ type: 'state', state: 'ready', detail: '' });
      await until(page, () => !!document.querySelector('#sb-3 .ob-text'));
      assert.match(await page.textContent('#sb-3 .ob-text'), new RegExp(`^On ${computer}, Zelvo follows Google Meet calls`));
      // Only a Mac can follow calls without the extension.
      assert.equal((await page.textContent('#sb-3 .ob-text')).includes('(On Apple Silicon Macs with macOS 26 or later'), macNote);
      assert.equal(await clickForToast(page, '#sb-3 .ob-sub .btn'), toast);
      await page.close();
    }
  } finally {
    await zelvo.stop();
  }
});

test('hostile folder, browser, reason and detail texts show as text and run nothing', async () => {
  const zelvo = await startZelvo();
  try {
    const page = await openPage(browser.context, zelvo);
    await isOnline(page);
    const clean = await injected(page);
    for (const bad of HOSTILE) {
      zelvo.publish({ type: 'state', state: 'ready', detail: '' });
      zelvo.publish({ type: 'attention', on: true, reason: bad });
      await until(page, (b) => document.querySelector('#sb-2 .ob-lead-slot')?.textContent === `Claude needs you (${b}). Answer in the terminal below.`, bad);
      zelvo.publish({ type: 'attention', on: false, reason: null });
      zelvo.publish({ type: 'state', state: 'down', detail: bad });
      await until(page, (b) => document.querySelector('#sb-2 .ob-lead-slot b')?.textContent === 'Claude stopped. ' &&
        document.querySelector('#sb-2 .ob-lead-slot').textContent.includes(b), bad);
      zelvo.publish({ type: 'state', state: 'ready', detail: '' });
      zelvo.publish({ type: 'extension', dir: bad, browsers: [{ id: bad, name: bad, page: bad }], preferred: bad });
      await until(page, (b) => document.querySelector('#sb-3 .dw-folder')?.textContent === b, bad);
      assert.equal(await page.textContent('#sb-3 .folder-chip'), bad);
      assert.match(await page.textContent('#sb-3'), new RegExp(`Opens in ${bad.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\. Using another browser`));
      assert.deepEqual(await injected(page), clean, bad);
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await zelvo.stop();
  }
});
