// Headless Chromium for the extension tests: the fixture Meet page served under Meet's address,
// either with content.js injected beside a stand-in runtime, or with the real unpacked extension.
import { chromium } from 'playwright-core';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM_ARGS } from '../lib/browser-flags.mjs';
import { installPausedClock } from '../lib/clock.mjs';

export const EXTENSION_DIR = fileURLToPath(new URL('../../extension', import.meta.url));
const FIXTURE = new URL('../fixtures/meet/index.html', import.meta.url);
export const MEET_URL = 'https://meet.google.com/abc-defg-hij';

// Every Meet address gets the fixture page.
async function serveMeet(context) {
  const html = await readFile(FIXTURE, 'utf8');
  await context.route('https://meet.google.com/**', (route) =>
    route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }),
  );
}

// Records every runtime message the script sends; tests can deliver messages to it, and make
// sending fail as it does once the extension was reloaded under the page.
function standInRuntime() {
  window.__sent = [];
  window.__listeners = [];
  window.__runtimeMode = 'ok';
  const runtime = {
    sendMessage(message) {
      if (window.__runtimeMode === 'invalidated') throw new Error('Extension context invalidated.');
      window.__sent.push(JSON.parse(JSON.stringify(message)));
      if (window.__runtimeMode === 'rejects') return Promise.reject(new Error('Could not establish connection. Receiving end does not exist.'));
      return Promise.resolve(undefined);
    },
    onMessage: { addListener: (fn) => window.__listeners.push(fn) },
  };
  window.chrome = window.chrome || {};
  window.chrome.runtime = runtime;
}

export const launchChromium = () => chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });

// A fresh Meet page with the real content.js and a clock that moves only when the test says so.
export async function openMeetPage(browser, { time }) {
  const context = await browser.newContext();
  await serveMeet(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.addInitScript(standInRuntime);
  await installPausedClock(page, time);
  await page.goto(MEET_URL);
  const content = await readFile(join(EXTENSION_DIR, 'content.js'), 'utf8');
  return {
    page,
    errors,
    // What content.js does at "document_idle".
    inject: () => page.addScriptTag({ content }),
    meet: (fn, ...args) => page.evaluate(([name, list]) => window.meet[name](...list), [fn, args]),
    taken: () => page.evaluate(() => window.__sent.splice(0)),
    hello: () => page.evaluate(() => window.__listeners.forEach((fn) => fn({ type: 'hello' }, {}, () => {}))),
    runtimeMode: (mode) => page.evaluate((m) => { window.__runtimeMode = m; }, mode),
    run: (ms) => page.clock.runFor(ms),
    now: () => page.evaluate(() => Date.now()),
    close: () => context.close(),
  };
}

// A persistent profile with the unpacked extension loaded from `dir` (the repository's copy by
// default); the caller owns the returned context.
export async function launchWithExtension(dir = EXTENSION_DIR) {
  const profile = await mkdtemp(join(tmpdir(), 'zelvo-ext-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_ARGS, `--disable-extensions-except=${dir}`, `--load-extension=${dir}`],
  });
  await serveMeet(context);
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
