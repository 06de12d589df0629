// While nothing changes, the 100 ms redraw writes nothing: no DOM mutation in two seconds,
// in the main view, with the transcript open, and on the Claude tab with its terminal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { startZelvo } from '../lib/zelvo.mjs';
import { makeStandin } from '../lib/standin.mjs';
import { launchBrowser, openPage, isOnline, readyApp, answer, until, settle, idleMutations } from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function quiet(page) {
  // The flash of the last answer and the toast would change the page once more.
  await page.evaluate(() => { window.Zelvo.flags.flash = null; });
  await settle(page);
  await page.waitForTimeout(300);
}

test('an idle page changes nothing in the main view, with the transcript open and on the Claude tab', async () => {
  const claude = makeStandin({ question: 'Claude is waiting' });
  const zelvo = await startZelvo({ standin: claude, config: {}, env: { ZELVO_WARMUP: 'off' } });
  try {
    readyApp(zelvo);
    zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
    zelvo.publish({ type: 'pin', on: true });
    for (let id = 1; id <= 3; id++) zelvo.publish(answer(id));
    for (let i = 0; i < 5; i++) zelvo.publish({ type: 'caption', speaker: i % 2 ? 'Me' : 'Ana', text: `Line ${i}`, partial: false, revised: false, at: Date.now() });
    zelvo.publish({ type: 'caption', speaker: 'Ana', text: 'still talk', partial: true });

    const page = await openPage(browser.context, zelvo);
    await isOnline(page);
    await until(page, () => document.querySelectorAll('#stream .card').length === 3 && document.querySelectorAll('#lines .line').length === 5);
    await page.click('#p-close');
    await quiet(page);
    assert.deepEqual(await idleMutations(page, [':root']), [], 'main view');

    await page.click('#panel-toggle');
    await page.click('#tab-transcript');
    await quiet(page);
    assert.deepEqual(await idleMutations(page, [':root']), [], 'transcript tab');

    await page.click('#tab-claude');
    await until(page, () => document.querySelector('#term .xterm-rows')?.textContent.includes('Claude is waiting'));
    await quiet(page);
    assert.deepEqual(await idleMutations(page, [':root']), [], 'Claude tab');
    assert.deepEqual(page.errors, []);
  } finally {
    await zelvo.stop();
    rmSync(claude.dir, { recursive: true, force: true });
  }
});
