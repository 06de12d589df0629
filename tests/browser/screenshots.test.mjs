// Screenshots at 1200 by 800, light and dark, of the empty page, three answer cards and a problem banner,
// saved to tests/output/screenshots/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startZelvo } from '../lib/zelvo.mjs';
import { launchBrowser, openPage, isOnline, readyApp, until, settle, shotPath, skipExtensionStep } from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const EXTENSION = {
  type: 'extension', dir: '/Users/ana/Zelvo', preferred: 'chrome',
  browsers: [{ id: 'chrome', name: 'Google Chrome', page: 'chrome://extensions' }],
};

const CARDS = [
  {
    q: 'SSO with Okta', ms: 4200, waitMs: 800,
    bullets: ['Yes: SAML 2.0 and OIDC both work on the Business plan.', 'Set it up under Settings → Security → Single sign-on.'],
    links: [
      { title: 'SSO setup guide', url: 'https://docs.example.com/sso', internal: false },
      { title: 'Okta runbook', url: 'https://wiki.corp.example/okta', internal: true },
    ],
  },
  {
    q: '', ms: 3100, waitMs: 300,
    bullets: ['Exports run nightly at 02:00 UTC; a manual export is on the Data tab.'],
    links: [{ title: 'Data exports', url: 'https://www.example.com/docs/exports', internal: false }],
  },
  {
    q: 'API rate limits', ms: 5100, waitMs: 600,
    bullets: ['100 requests per second per workspace, bursts up to 200.', 'A 429 reply carries Retry-After in seconds.', 'Enterprise plans can ask for a higher limit.'],
    links: [
      { title: 'Rate limits', url: 'https://developer.example.com/rate-limits', internal: false },
      { title: 'Limits FAQ', url: 'https://help.example.com/limits', internal: false },
    ],
  },
];

const SCENES = {
  // A working application between calls.
  empty: { events: [EXTENSION], ready: () => document.getElementById('empty').dataset.mode === 'no-call' },
  // Three answers of the current call, replayed when the page loads.
  cards: {
    events: [
      EXTENSION, { type: 'meet', inCall: true, captions: true, app: null },
      ...CARDS.flatMap((c, i) => [
        { type: 'sent', id: i + 1, kind: i === 1 ? 'ask' : 'auto', at: Date.now() - 60_000 + i * 20_000, lines: [] },
        { type: 'answer', id: i + 1, ...c },
      ]),
    ],
    ready: () => document.querySelectorAll('#stream .card').length === 3 && document.getElementById('activity').textContent === 'Listening',
  },
  // The extension is not connected (the user went on without it): the banner names the folder
  // and offers the extensions page.
  banner: {
    events: [EXTENSION, { type: 'ext', connected: false }],
    skipExtension: true,
    ready: () => !!document.querySelector('#banner-body .folder-chip'),
  },
};

for (const [scene, { events, ready, skipExtension }] of Object.entries(SCENES)) {
  test(`screenshots of the ${scene} page`, async () => {
    const zelvo = await startZelvo();
    try {
      readyApp(zelvo);
      for (const ev of events) zelvo.publish(ev);
      for (const colorScheme of ['light', 'dark']) {
        const page = await openPage(browser.context, zelvo, { colorScheme });
        await isOnline(page);
        if (skipExtension) await skipExtensionStep(page);
        await until(page, ready);
        await settle(page);
        const path = shotPath(`${scene}-${colorScheme}.png`);
        await page.screenshot({ path, animations: 'disabled' });
        const png = readFileSync(path);
        assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1200, 800]);
        assert.deepEqual(page.errors, []);
        await page.close();
      }
    } finally {
      await zelvo.stop();
    }
  });
}
