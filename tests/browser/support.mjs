// Shared set-up of the browser tests: Debian's chromium through playwright-core, the page of a
// running zelvo-headless, and small readers of what the page shows.
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from '../lib/browser-flags.mjs';
import { startZelvo } from '../lib/zelvo.mjs';
import { makeStandin, waitUntil } from '../lib/standin.mjs';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const SHOTS = join(ROOT, 'tests', 'output', 'screenshots');

// One browser per test file, with a fresh profile that is removed on close.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'zelvo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1200, height: 800 },
  });
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// One browser for the tests of a file: launched before the first, closed after the last. The
// object returned holds the browser's context once the first test runs.
export function browserForFile() {
  const browser = {};
  before(async () => { Object.assign(browser, await launchBrowser()); });
  after(async () => { await browser.close?.(); });
  return browser;
}

// Runs fn with an application of its own, so its hub history starts empty, that says it is
// ready (and in a call with captions, with inCall).
export async function withZelvo(fn, { inCall = false } = {}) {
  const zelvo = await startZelvo();
  try {
    readyApp(zelvo);
    if (inCall) zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
    await fn(zelvo);
  } finally {
    await zelvo.stop();
  }
}

// Runs fn on a first run's page: a fresh application (no settings, no extension folder) whose
// stand-in Claude follows the script, with the first step's form and its connectors loaded.
// `env` adds to the application's environment.
export async function withFirstRun(context, script, fn, { env } = {}) {
  const claude = makeStandin(script);
  const zelvo = await startZelvo({ standin: claude, env: { ZELVO_WARMUP: 'off', ...env } });
  noExtensionFolder(zelvo);
  try {
    const page = await openPage(context, zelvo);
    await isOnline(page);
    await until(page, () => !!document.querySelector('#sb-1 #f-context') && !document.querySelector('#f-connectors .muted'));
    await fn({ page, zelvo, claude });
  } finally {
    await zelvo.stop();
    rmSync(claude.dir, { recursive: true, force: true });
  }
}

// A Mac's browser as the page sees it: navigator.platform and the client hints.
const MAC = {
  userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36',
  platform: 'MacIntel',
  userAgentMetadata: { platform: 'macOS', platformVersion: '14.0.0', architecture: 'arm', model: '', mobile: false },
};

// Opens the page as the application window does (app=1) or as a plain browser tab; with
// mac: true, in a browser that says it runs on a Mac.
export async function openPage(context, zelvo, { app = true, token = zelvo.token, host = '127.0.0.1', colorScheme = 'light', mac = false } = {}) {
  const page = await context.newPage();
  if (mac) await (await context.newCDPSession(page)).send('Emulation.setUserAgentOverride', MAC);
  const errors = [];
  page.on('pageerror', (err) => errors.push(err));
  page.errors = errors;
  // Every command the page sends on its /ui socket, parsed, and every frame it sends on /pty.
  // Listening starts before the page loads: the page may open both sockets at once.
  page.sent = [];
  page.pty = [];
  page.ptySockets = 0;
  page.on('websocket', (ws) => {
    const path = new URL(ws.url()).pathname;
    if (path === '/ui') ws.on('framesent', (f) => page.sent.push(JSON.parse(f.payload)));
    if (path === '/pty') {
      page.ptySockets++;
      ws.on('framesent', (f) => page.pty.push(f.payload));
    }
  });
  await page.emulateMedia({ colorScheme });
  const query = (app ? 'app=1&' : '') + 't=' + token;
  await page.goto(`http://${host}:${zelvo.port}/?${query}`);
  return page;
}

export const isOnline = (page) => page.waitForFunction(() => window.Zelvo.state.online === true);

// The page, opened and connected.
export async function openOnline(context, zelvo, options) {
  const page = await openPage(context, zelvo, options);
  await isOnline(page);
  return page;
}

// Closes the page's /ui socket and waits for the page to have run the replay of its next
// connection, which comes after the latest events: what the reconnect brings is in.
export const reconnect = (page) => page.evaluate(() => new Promise((resolve) => {
  let waiting = true;
  window.Zelvo.on('replayed', () => { if (waiting) { waiting = false; resolve(); } });
  window.Zelvo.socket.close();
}));

// The commands the page sent, once there are at least n: a frame reaches the test a little
// after the page sent it.
export async function sentCommands(page, n) {
  await waitUntil(() => page.sent.length >= n, 10000, `${n} commands sent by the page (got ${JSON.stringify(page.sent)})`);
  return page.sent;
}

// Waits until the page's model satisfies a predicate (a function run in the page).
export const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });

// The changes made to the document within the given areas (and to the body's own attributes)
// during two seconds in which nothing happens, as "type target attribute" texts.
export const idleMutations = (page, selectors) => page.evaluate((sel) => new Promise((resolve) => {
  const seen = [];
  const observer = new MutationObserver((list) => seen.push(...list.map((m) => `${m.type} ${m.target.id || m.target.nodeName} ${m.attributeName ?? ''}`)));
  for (const s of sel) observer.observe(document.querySelector(s), { subtree: true, childList: true, attributes: true, characterData: true });
  observer.observe(document.body, { attributes: true });
  setTimeout(() => { observer.disconnect(); resolve(seen); }, 2000);
}), selectors);

export function shotPath(name) {
  mkdirSync(SHOTS, { recursive: true });
  return join(SHOTS, name);
}

// What the header shows: each chip's level, tooltip and visibility, the activity line, "Ask now".
export function readHeader(page) {
  return page.evaluate(() => {
    const level = (el) => ['ok', 'warn', 'bad', 'info'].find((l) => el.classList.contains('lv-' + l)) ?? null;
    const chip = (id) => {
      const el = document.getElementById(id);
      return { level: level(el), title: el.title, hidden: el.hidden };
    };
    const ask = document.getElementById('ask');
    const banner = document.getElementById('banner');
    return {
      ext: chip('c-ext'), call: chip('c-call'), meet: chip('c-meet'), claude: chip('c-claude'),
      activity: document.getElementById('activity').textContent,
      activityLevel: level(document.getElementById('activity')),
      ask: ask.hidden ? 'hidden' : ask.disabled ? 'disabled' : 'enabled',
      banner: banner.hidden ? null : { level: level(banner), text: document.getElementById('banner-body').textContent },
      empty: document.getElementById('empty').hidden ? null : document.getElementById('empty').dataset.mode,
    };
  });
}

// The answer stream, top to bottom.
export function readStream(page) {
  return page.evaluate(() => [...document.getElementById('stream').children].map((el) => {
    if (!el.classList.contains('card')) return { label: el.textContent };
    return {
      q: el.querySelector('.card-q').textContent,
      meta: el.querySelector('.card-meta').textContent,
      metaTitle: el.querySelector('.card-meta').title,
      bullets: [...el.querySelectorAll('.card-bullets li')].map((li) => li.textContent),
      links: [...el.querySelectorAll('.pill')].map((p) => ({
        title: p.querySelector('.pill-title').textContent,
        host: p.querySelector('.pill-host').textContent,
        copyTitle: p.querySelector('.pill-main').title,
        internal: p.classList.contains('internal'),
        href: p.querySelector('.pill-open')?.getAttribute('href') ?? null,
      })),
      animated: el.classList.contains('card-in'),
    };
  }));
}

// Finishes onboarding of a page whose Claude runs but no extension is connected, as the user
// would: through the extension step's skip link.
export async function skipExtensionStep(page) {
  await page.click('text=Continue without the extension for now');
  await until(page, () => window.Zelvo.onboardingDone());
}

// Clicks an element and reads the toast in the same task: the application's own answer to the
// command (an "error" toast, say) may replace it soon after.
export const clickForToast = (page, selector) => page.evaluate((sel) => {
  document.querySelector(sel).click();
  return document.getElementById('toast').textContent;
}, selector);

// Clicks an element and reads the text and class of each target in the same task, before a
// page timer (a "✓ Copied" or a highlight lasts 1.5 s) can undo what the click did: on a busy
// machine a second round trip to the page can take longer than that.
export const clickAndLook = (page, selector, targets) => page.evaluate(([sel, tgts]) => {
  document.querySelector(sel).click();
  return tgts.map((t) => {
    const el = document.querySelector(t);
    return { text: el.textContent, class: el.className };
  });
}, [selector, targets]);

// The "extension" event of an application that found no browser and wrote no folder yet, in
// place of the real one, which depends on the browsers of the machine that runs the tests.
export function noExtensionFolder(zelvo) {
  zelvo.publish({ type: 'extension', browsers: [] });
}

// The latest-state events of a working application outside a call.
export function readyApp(zelvo) {
  zelvo.publish({ type: 'state', state: 'ready', detail: '' });
  zelvo.publish({ type: 'ext', connected: true });
  zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
}

export function answer(id, fields = {}) {
  return { type: 'answer', id, q: `Question ${id}`, bullets: [`Bullet of ${id}`], links: [], ms: 1000, waitMs: 200, ...fields };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for the finite animations and transitions (card entries, fades) to end.
export const settle = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect?.getTiming().iterations !== Infinity)
  .map((a) => a.finished.catch(() => {}))));

// Texts that would run or format something if a field were ever treated as markup.
export const HOSTILE = [
  `<img src=x onerror="window.__pwned='img'">`,
  `<script>window.__pwned='script'</script>`,
  `"><svg onload="window.__pwned='svg'"><b>bold</b>`,
  `' onmouseover='window.__pwned=1' x='`,
  `&lt;b&gt;entities&amp;`,
  `javascript:window.__pwned='js'`,
  `</style></script><!-- -->`,
];

// Nothing injected: no new elements that load or run, no handler attributes, no flag set.
export function injected(page) {
  return page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    loaders: document.querySelectorAll('img, iframe, object, embed, link[rel=import]').length,
    scripts: document.scripts.length,
    handlerAttrs: [...document.querySelectorAll('*')].flatMap((el) => [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name)),
    bold: document.querySelectorAll('main b:not(.pill-title):not(.key)').length,
  }));
}
