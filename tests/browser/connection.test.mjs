// The /ui connection: token, back-off, reconnection with a clean rebuild, and one bad event costing only itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startZelvo } from '../lib/zelvo.mjs';
import { installPausedClock } from '../lib/clock.mjs';
import { waitUntil } from '../lib/standin.mjs';
import { launchBrowser, openPage, isOnline, readHeader, readStream, readyApp, answer, until, sleep } from './support.mjs';

let zelvo;
let browser;

before(async () => {
  zelvo = await startZelvo();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await zelvo?.stop();
});

const closedOnce = (ws) => (ws.isClosed() ? Promise.resolve() : new Promise((r) => ws.once('close', r)));

const waitFor = (check, what) => waitUntil(check, 15000, what);

test('a wrong token never connects; the page shows it is offline and retries with back-off', async (t) => {
  // A browser of its own: the fake clock belongs to the whole context.
  const own = await launchBrowser();
  t.after(() => own.close());
  const page = await own.context.newPage();
  // The /ui attempts; the terminal's /pty socket retries on a schedule of its own.
  const sockets = [];
  const terminalSockets = [];
  let framesReceived = 0;
  page.on('websocket', (ws) => {
    (new URL(ws.url()).pathname === '/ui' ? sockets : terminalSockets).push(ws);
    ws.on('framereceived', () => { framesReceived++; });
  });
  // Timers run only when the test moves the clock on.
  await installPausedClock(page, Date.now());
  await page.goto(`http://127.0.0.1:${zelvo.port}/?app=1&t=wrong%20token%26x=1`);

  // The token goes back into the socket address encoded as it came.
  await waitFor(() => sockets.length === 1, 'the first attempt');
  assert.equal(sockets[0].url(), `ws://127.0.0.1:${zelvo.port}/ui?t=wrong%20token%26x%3D1`);
  await waitFor(() => terminalSockets.length >= 1, 'the terminal attempt');
  assert.equal(terminalSockets[0].url(), `ws://127.0.0.1:${zelvo.port}/pty?t=wrong%20token%26x%3D1`);

  for (const delay of [500, 1000, 2000, 4000, 5000, 5000]) {
    const n = sockets.length;
    await closedOnce(sockets[n - 1]);
    // The page's close handler has run, and set its timer for the next attempt.
    await waitUntil(() => page.evaluate(() => window.Zelvo.socket === null), 15000, 'the page to see the close');
    await page.clock.runFor(delay - 50);
    await sleep(100);
    assert.equal(sockets.length, n, `no attempt before ${delay} ms`);
    await page.clock.runFor(100);
    await waitFor(() => sockets.length === n + 1, `the attempt after ${delay} ms`);
  }
  assert.equal(framesReceived, 0);
  assert.equal(await page.evaluate(() => window.Zelvo.state.online), false);

  await page.clock.runFor(200);
  const shown = await readHeader(page);
  assert.equal(shown.activity, 'Offline');
  assert.equal(shown.claude.level, 'bad');
  assert.deepEqual(shown.banner, { level: 'bad', text: "Zelvo isn't running. Open the app again." });
  assert.equal(shown.empty, 'no-ext');
});

test('a reconnect rebuilds the page from the replay: nothing duplicated, nothing lost, nothing stale', async () => {
  readyApp(zelvo);
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  zelvo.publish({ type: 'attention', on: true, reason: 'permission' });
  zelvo.publish({ type: 'pin', on: true });
  for (let id = 1; id <= 3; id++) zelvo.publish(answer(id));
  const page = await openPage(browser.context, zelvo);
  await until(page, () => document.querySelectorAll('#stream .card').length === 3);

  // While the socket is closed, what only a running application can vouch for is dropped.
  const whileClosed = await page.evaluate(() => new Promise((resolve) => {
    const ws = window.Zelvo.socket;
    ws.addEventListener('close', () => {
      const s = window.Zelvo.state;
      resolve({ online: s.online, ext: s.ext, inCall: s.inCall, captions: s.captions, attention: s.attention, claude: s.claude, pinned: s.pinned });
    });
    ws.close();
  }));
  assert.deepEqual(whileClosed, { online: false, ext: false, inCall: false, captions: false, attention: null, claude: null, pinned: null });
  zelvo.publish(answer(4));
  zelvo.publish({ type: 'attention', on: false, reason: null });

  // The attention event may come after the answer; both are in once the page shows them.
  await until(page, () => window.Zelvo.state.online && document.querySelectorAll('#stream .card').length === 4 &&
    window.Zelvo.state.attention === null && window.Zelvo.state.inCall);
  await sleep(300);  // time for a duplicate, which must not come
  const stream = await readStream(page);
  assert.deepEqual(stream.map((c) => c.q), ['Question 4', 'Question 3', 'Question 2', 'Question 1']);
  assert.deepEqual(await page.evaluate(() => ({ inCall: window.Zelvo.state.inCall, attention: window.Zelvo.state.attention })),
    { inCall: true, attention: null });
  assert.equal((await readHeader(page)).activity, 'Listening');
  await page.close();
});

test('one faulty event costs only itself, in a replay and live; unknown events are ignored', async () => {
  const page = await openPage(browser.context, zelvo);
  await isOnline(page);
  // A handler that fails, standing in for any fault in an area's code.
  await page.evaluate(() => { window.Zelvo.handlers.caption = () => { throw new Error('faulty handler'); }; });
  zelvo.publish({ type: 'caption', speaker: 'Ana', text: 'hello', partial: false, revised: false, at: Date.now() });
  zelvo.publish(answer(5));
  await until(page, () => document.querySelectorAll('#stream .card').length === 5);

  // Reconnect: the replay now holds the failing caption between answers.
  await page.evaluate(() => window.Zelvo.socket.close());
  await until(page, () => !window.Zelvo.state.online);
  await until(page, () => window.Zelvo.state.online && document.querySelectorAll('#stream .card').length === 5);
  assert.equal(await page.evaluate(() => window.Zelvo.flags.replaying), false);

  zelvo.publish({ type: 'caption', speaker: 'Ana', text: 'again', partial: false, revised: false, at: Date.now() });
  zelvo.publish({ type: 'bogus', q: 'ignored' });
  zelvo.publish({ no: 'type' });
  zelvo.publish({ type: 7 });
  zelvo.publish(answer(6));
  await until(page, () => document.querySelectorAll('#stream .card').length === 6);
  assert.deepEqual((await readStream(page)).map((c) => c.q).slice(0, 2), ['Question 6', 'Question 5']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the page served as localhost connects as well', async () => {
  readyApp(zelvo);
  const page = await openPage(browser.context, zelvo, { host: 'localhost', app: false });
  await until(page, () => document.getElementById('c-ext').classList.contains('lv-ok'));
  assert.equal((await readHeader(page)).activity, 'Waiting for a Meet call');
  await page.close();
});
