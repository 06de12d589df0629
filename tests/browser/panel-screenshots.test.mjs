// Screenshots, light and dark, of the side panel on Transcript and on the Claude tab, the wrap-up
// bubble with its arrow (1200 by 800) and beside the floating panel (900 px), and the main view at
// 900 and 700 px, saved to
// tests/output/screenshots/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { startZelvo } from '../lib/zelvo.mjs';
import { makeStandin } from '../lib/standin.mjs';
import { launchBrowser, openPage, isOnline, readyApp, until, settle, shotPath } from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const QUESTION = [
  'Summarise the call and draft a follow-up email to Ana.',
  '',
  '  Summary',
  '  - Ana asked whether SSO works with Okta: yes, SAML 2.0 and OIDC on Business.',
  '  - Exports: nightly at 02:00 UTC, manual export on the Data tab.',
  '',
  '  Draft: "Hi Ana, thanks for your time today. As promised, here is the SSO guide…"',
].join('\n');

const at = (secondsAgo) => Date.now() - secondsAgo * 1000;
const CALL = [
  { type: 'meet', inCall: true, captions: true, app: null },
  { type: 'caption', speaker: 'Ana', text: 'Thanks for making time. We are looking at rolling this out to the whole support team.', partial: false, revised: false, at: at(95) },
  { type: 'caption', speaker: 'Me', text: 'Great to hear. What would you need to get started?', partial: false, revised: false, at: at(80) },
  { type: 'caption', speaker: 'Ana', text: 'Mostly single sign-on. Do you support SSO with Okta?', partial: false, revised: false, at: at(64) },
  { type: 'sent', id: 1, kind: 'auto', at: at(62), lines: [] },
  {
    type: 'answer', id: 1, q: 'SSO with Okta', ms: 4200, waitMs: 800,
    bullets: ['Yes: SAML 2.0 and OIDC both work on the Business plan.', 'Set it up under Settings → Security → Single sign-on.'],
    links: [{ title: 'SSO setup guide', url: 'https://docs.example.com/sso', internal: false }],
  },
  { type: 'caption', speaker: 'Me', text: 'Yes, both SAML and OIDC, on the Business plan.', partial: false, revised: true, at: at(40) },
  { type: 'caption', speaker: 'Ana', text: 'Perfect. And how often do exports run?', partial: false, revised: false, at: at(21) },
];

const screenText = (page, text) => until(page, (t) => document.querySelector('#term .xterm-rows')?.textContent.replace(/\u00a0/g, ' ').includes(t), text);

// The main view with the panel closed, and a caption in the ticker.
async function mainView(page, zelvo, text) {
  await page.click('#p-close');
  zelvo.publish({ type: 'caption', speaker: 'Ana', text, partial: false, revised: false, at: Date.now() });
  await until(page, (t) => document.getElementById('ticker').textContent.endsWith(t), text);
}

const SCENES = {
  'panel-transcript': {
    async show(page, zelvo) {
      await until(page, () => document.querySelectorAll('#lines .line').length === 5);
      zelvo.publish({ type: 'caption', speaker: 'Ana', text: 'We export the tickets every', partial: true });
      zelvo.publish({ type: 'caption', speaker: 'Me', text: 'Let me check', partial: true });
      await until(page, () => document.querySelectorAll('#lines .partial').length === 2);
      if (await page.evaluate(() => window.Zelvo.panel.tab()) !== 'transcript') await page.click('#tab-transcript');
    },
  },
  'panel-claude': {
    async show(page) {
      await page.click('#tab-claude');
      await screenText(page, 'Draft:');
    },
  },
  'main-900': { width: 900, show: (page, zelvo) => mainView(page, zelvo, 'Perfect, and could you send me the link to the setup guide after the call?') },
  'main-700': { width: 700, show: (page, zelvo) => mainView(page, zelvo, 'Sure, I will send it right after, together with the notes on exports and the rate limits.') },
  wrapup: {
    async show(page, zelvo) {
      await until(page, () => document.querySelectorAll('#lines .line').length >= 5);
      zelvo.publish({ type: 'meet', inCall: false, captions: false, app: null });
      zelvo.publish({ type: 'callEnded', at: Date.now(), durationMs: 27 * 60000, afterCall: true });
      // Beside the floating panel of a narrow window there is no room for the arrow.
      await until(page, () => {
        const arrow = document.querySelector('#zelvo-says .arrow');
        return !!arrow && (window.innerWidth < 1000 || !arrow.hasAttribute('hidden'));
      });
      await screenText(page, 'Draft:');
    },
  },
};
SCENES['wrapup-900'] = { width: 900, show: SCENES.wrapup.show };

test('screenshots of the side panel, the wrap-up and the narrow main view', async () => {
  const claude = makeStandin({ question: QUESTION });
  const zelvo = await startZelvo({ standin: claude, config: {}, env: { ZELVO_WARMUP: 'off' } });
  try {
    readyApp(zelvo);
    zelvo.publish({ type: 'app', version: '0.3.16' });
    zelvo.publish({ type: 'pin', on: false });
    for (const ev of CALL) zelvo.publish(ev);
    for (const [scene, { width = 1200, show }] of Object.entries(SCENES)) {
      for (const colorScheme of ['light', 'dark']) {
        const page = await openPage(browser.context, zelvo, { colorScheme });
        await page.setViewportSize({ width, height: 800 });
        await isOnline(page);
        await until(page, () => document.querySelectorAll('#stream .card').length === 1);
        await show(page, zelvo);
        await page.evaluate(() => { window.Zelvo.flags.flash = null; document.getElementById('toast').classList.remove('show'); });
        await page.mouse.move(width - 40, 700);
        await settle(page);
        const path = shotPath(`${scene}-${colorScheme}.png`);
        await page.screenshot({ path, animations: 'disabled' });
        const png = readFileSync(path);
        assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [width, 800]);
        assert.deepEqual(page.errors, []);
        await page.close();
        // The next page starts again in the call.
        if (scene.startsWith('wrapup')) zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
      }
    }
  } finally {
    await zelvo.stop();
    rmSync(claude.dir, { recursive: true, force: true });
  }
});
