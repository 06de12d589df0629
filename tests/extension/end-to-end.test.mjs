// The real unpacked extension in headless Chromium, the fixture Meet page, and the real
// zelvo-headless on port 7777: captions spoken in the tab arrive as "caption" events at /ui.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import WebSocket from 'ws';
import { rmSync } from 'node:fs';
import { startZelvo, tempDir } from '../lib/zelvo.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';
import { EXTENSION_DIR, MEET_URL, launchWithExtension } from './chromium.mjs';

const PORT = 7777; // the only port the extension knows
const EXTENSION_ID = extensionIdFromManifest(join(EXTENSION_DIR, 'manifest.json'));

// How the app treats a connection with our extension's origin: "refused", "closed" at once
// after the upgrade, or kept "open".
function probeExt() {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${PORT}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
    let timer;
    ws.once('unexpected-response', (req, res) => resolve(`refused (${res.statusCode})`));
    ws.once('error', (err) => resolve(`error (${err.message})`));
    ws.once('open', () => {
      timer = setTimeout(() => {
        ws.terminate();
        resolve('open');
      }, 1000);
    });
    ws.once('close', () => {
      clearTimeout(timer);
      resolve('closed');
    });
  });
}

const badge = (worker) => worker.evaluate(() => chrome.action.getBadgeText({}));

async function waitFor(what, fn, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('captions in a Meet tab reach the app on port 7777 and show as caption events at /ui', async (t) => {
  // Both starts share the data folder, so the extension folder the app writes stays loaded.
  const root = tempDir('zelvo-e2e-');
  let zelvo = await startZelvo({ port: PORT, dataDir: join(root, 'data') });
  t.after(() => zelvo.stop());
  let ui = await zelvo.connectUi();
  t.after(() => ui.close());
  // Chromium loads the folder the app wrote, as a user does.
  const { dir } = await ui.next((e) => e.type === 'extension');
  const chromium = await launchWithExtension(dir);
  t.after(() => chromium.close());
  t.after(() => rmSync(root, { recursive: true, force: true }));

  const worker = chromium.context.serviceWorkers()[0] ?? (await chromium.context.waitForEvent('serviceworker'));
  assert.equal(new URL(worker.url()).host, EXTENSION_ID, 'Chromium derives the id the app checks from the manifest key');

  const connected = await ui.next((e) => e.type === 'ext' && e.connected === true, 10_000).catch(() => null);
  if (!connected) assert.fail(`the extension never connected to /ext; a probe with its origin got: ${await probeExt()}`);
  assert.equal(await waitFor('the badge', async () => ((await badge(worker)) === 'ON' ? 'ON' : null), 15000), 'ON');

  const page = await chromium.context.newPage();
  await page.goto(MEET_URL);
  await page.evaluate(() => window.meet.join({ captions: false }));
  const meetTabs = await worker.evaluate(() => chrome.tabs.query({ url: 'https://meet.google.com/*' }).then((tabs) => tabs.length));
  assert.equal(meetTabs, 1, 'the Meet host permission is enough to find the Meet tabs');
  await waitFor('captions turned on by the extension', () => page.evaluate(() => window.meet.clicks === 1), 15000);

  await page.evaluate(() => window.meet.say('You', 'does the export keep'));
  const partial = await ui.next((e) => e.type === 'caption' && e.partial === true, 15000);
  assert.deepEqual(partial, { type: 'caption', speaker: 'Me', text: 'does the export keep', partial: true });
  await page.evaluate(() => window.meet.update(0, 'does the export keep the time zones?'));
  const final = await ui.next((e) => e.type === 'caption' && e.partial === false, 15000);
  assert.equal(final.speaker, 'Me');
  assert.equal(final.text, 'does the export keep the time zones?');
  assert.equal(final.revised, false);

  // The app restarts: the badge goes OFF, what is said meanwhile waits, and arrives after the reconnect.
  await ui.close();
  await zelvo.stop();
  await waitFor('the badge to turn OFF', async () => (await badge(worker)) === 'OFF', 15000);
  await page.evaluate(() => window.meet.say('Ana', 'said while the app was away'));
  // `queue` is the background script's own list of what waits for the app.
  await waitFor('its final in the queue of the extension', () => worker.evaluate(() =>
    queue.some((m) => m.type === 'final' && m.text === 'said while the app was away')), 15000);
  zelvo = await startZelvo({ port: PORT, dataDir: join(root, 'data') });
  ui = await zelvo.connectUi();
  // The reconnect may come before this page connected: then the final is in the replay.
  const isFinal = (e) => e.type === 'caption' && e.partial === false;
  const next = await ui.next((e) => isFinal(e) || (e.type === 'replay' && e.events.some(isFinal)), 15_000);
  const queued = next.type === 'replay' ? next.events.find(isFinal) : next;
  assert.deepEqual([queued.speaker, queued.text], ['Ana', 'said while the app was away']);
  assert.equal(await waitFor('the badge to turn ON again', async () => ((await badge(worker)) === 'ON' ? 'ON' : null), 15000), 'ON');
});
