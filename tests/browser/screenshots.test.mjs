// Screenshots at 700, 900 and 1200 by 800, light and dark, of the empty page, three answer cards,
// a problem banner, a long banner, onboarding, Settings in a call and a save refused there, saved to
// tests/output/screenshots/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { SOURCE_DIR, startZelvo } from '../lib/zelvo.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';
import { makeStandin } from '../lib/standin.mjs';
import { launchBrowser, openPage, isOnline, readyApp, until, settle, shotPath, skipExtensionStep } from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const WIDTHS = [700, 900, 1200];
const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));
const CONFIG = {
  context: "I'm a solutions engineer at Acme Cloud. Customers ask about our API, single sign-on and billing.",
  connectors: [], docsSites: ['docs.acme.test'], model: 'sonnet', effort: 'low', afterCallEnabled: true, afterCallPrompt: '',
};
const NOTES = 'Answers now arrive about a second sooner, the transcript keeps up with two people talking at once, '
  + 'links to internal pages are marked as internal, the side panel remembers its width, the call-language menu lists '
  + 'every language you chose, Settings shows what is locked during a call, and many smaller fixes. '.repeat(3);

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
    // The call opened the transcript; in a narrow window it floats over the answers, shown here.
    async act(page) {
      if (page.viewportSize().width < 1000) await page.click('#p-close');
    },
  },
  // The extension is not connected (the user went on without it): the banner names the folder
  // and offers the extensions page.
  banner: {
    events: [EXTENSION, { type: 'ext', connected: false }],
    skipExtension: true,
    ready: () => !!document.querySelector('#banner-body .folder-chip'),
  },
  // A downloaded update with long notes: the banner scrolls, its action stays in view.
  'long-banner': {
    events: [EXTENSION, { type: 'update', enabled: true, beta: false, ready: '0.4.0', notes: NOTES, status: 'latest', updated: null }],
    ready: () => document.getElementById('banner-actions').textContent === 'Restart to update',
  },
  // A first run: the settings form of step 1.
  onboarding: {
    configured: false,
    events: [EXTENSION],
    ready: () => !!document.querySelector('#sb-1 #f-context') && !document.querySelector('#f-connectors .muted'),
  },
  // Settings during a call, with a model chosen just before it began: the change waits for its end.
  'settings-call': {
    events: [EXTENSION],
    ready: () => window.Zelvo.onboardingDone(),
    async act(page, zelvo) {
      zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
      await until(page, () => !window.Zelvo.state.inCall);
      await page.click('#gear');
      await until(page, () => document.getElementById('f-context').value !== '' && !document.querySelector('#f-connectors .muted'));
      await page.selectOption('#f-model', 'opus');
      zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
      await until(page, () => document.getElementById('save-msg').textContent !== '' && !!document.querySelector('#settings .set-card.locked'));
    },
  },
  // A restarting change saved while the application is in a call that the page has not heard
  // of yet: the refusal's toast over Settings.
  'settings-refused': {
    events: [EXTENSION],
    ready: () => window.Zelvo.onboardingDone(),
    async act(page, zelvo) {
      await page.click('#gear');
      await until(page, () => document.getElementById('f-context').value !== '' && !document.querySelector('#f-connectors .muted'));
      await page.selectOption('#f-model', 'opus');
      const ext = new WebSocket(`ws://127.0.0.1:${zelvo.port}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
      await new Promise((resolve, reject) => { ext.once('open', resolve); ext.once('error', reject); });
      ext.send(JSON.stringify({ type: 'status', inCall: true, captions: true }));
      // The page draws its state at the next frame: a Save that is hidden (not drawn since the
      // change) or still unlocked from before the call also reads as not disabled. Save shown
      // and locked, then shown and open again, is the page having drawn the call and its end.
      const drawn = (inCall) => {
        const save = document.getElementById('save');
        return window.Zelvo.state.inCall === inCall && !save.hidden && save.disabled === inCall;
      };
      await until(page, drawn, true);
      zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
      await until(page, drawn, false);
      // Each toast is a new child: the wait ends at the first toast after Enter, whatever it says.
      const before = await page.evaluateHandle(() => document.getElementById('toast').firstChild);
      await page.focus('#save');
      await page.keyboard.press('Enter');
      // The extension stays until the application stops, and the call with it.
      const shown = () => page.evaluate(() => {
        const save = document.getElementById('save');
        return { toast: document.getElementById('toast').textContent, inCall: window.Zelvo.state.inCall,
          model: document.getElementById('f-model').value, save: { hidden: save.hidden, disabled: save.disabled,
            busy: save.getAttribute('aria-disabled'), focused: document.activeElement === save } };
      });
      try {
        await until(page, (el) => document.getElementById('toast').firstChild !== el, before);
      } catch {
        assert.fail(`no toast after Enter on Save: ${JSON.stringify(await shown())}`);
      }
      const after = await shown();
      assert.ok(after.toast.startsWith('Could not save: '), JSON.stringify(after));
    },
    keepToast: true,
  },
};

for (const [scene, { events, ready, skipExtension, configured = true, act, keepToast }] of Object.entries(SCENES)) {
  test(`screenshots of the ${scene} page`, async () => {
    const claude = makeStandin();
    const zelvo = await startZelvo(configured ? { standin: claude, config: CONFIG, env: { ZELVO_WARMUP: 'off' } } : { standin: claude });
    try {
      if (configured) {
        // Claude's own "ready" first, so the events below are the latest.
        const ui = await zelvo.connectUi();
        try { await ui.next((e) => e.type === 'state' && e.state === 'ready', 20000); } finally { ui.close(); }
        readyApp(zelvo);
      }
      zelvo.publish({ type: 'app', version: '0.3.16' });
      for (const ev of events) zelvo.publish(ev);
      for (const width of WIDTHS) {
        for (const colorScheme of ['light', 'dark']) {
          const page = await openPage(browser.context, zelvo, { colorScheme });
          await page.setViewportSize({ width, height: 800 });
          await isOnline(page);
          if (skipExtension) await skipExtensionStep(page);
          await until(page, ready);
          if (act) await act(page, zelvo);
          if (!keepToast) await page.evaluate(() => document.getElementById('toast').classList.remove('show'));
          await page.mouse.move(width - 40, 400);
          await settle(page);
          const path = shotPath(`${scene}-${width}-${colorScheme}.png`);
          await page.screenshot({ path, animations: 'disabled' });
          const png = readFileSync(path);
          assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [width, 800]);
          assert.deepEqual(page.errors, []);
          await page.close();
        }
      }
    } finally {
      await zelvo.stop();
      rmSync(claude.dir, { recursive: true, force: true });
    }
  });
}
