// Benchmark: page load to first render with a replay of a full history (5000 events). Prints figures, asserts none.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startZelvo } from '../tests/lib/zelvo.mjs';
import { launchBrowser, readyApp } from '../tests/browser/support.mjs';
import { spread } from './lib/spread.mjs';

const HISTORY = 5000;
const RUNS = 7;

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

// A long call: mostly final captions, with a sent message every ten events answered (or skipped) a few events later.
function history() {
  const events = [];
  const start = Date.now() - 3_600_000;
  let id = 0;
  for (let i = 0; events.length < HISTORY; i++) {
    const at = start + i * 700;
    if (i % 10 === 3) {
      id++;
      events.push({ type: 'sent', id, kind: 'auto', at, lines: [`Ana: question number ${id}?`] });
    } else if (i % 10 === 7) {
      events.push(id % 12 === 0
        ? { type: 'skip', id, ms: 2100, waitMs: 300 }
        : {
          type: 'answer', id, q: `Question ${id}`, ms: 3800, waitMs: 400,
          bullets: ['A first short bullet with the main point.', 'A second one with a detail worth knowing.'],
          links: [
            { title: 'Guide', url: `https://docs.example.com/guide/${id}`, internal: false },
            { title: 'Runbook', url: `https://wiki.corp.example/run/${id}`, internal: true },
          ],
        });
    } else {
      events.push({ type: 'caption', speaker: i % 2 ? 'Ana' : 'Me', text: `Caption line ${i} with a few words in it.`, partial: false, revised: false, at });
    }
  }
  return events;
}

test(`load to first render with a replay of ${HISTORY} events`, async () => {
  readyApp(zelvo);
  zelvo.publish({ type: 'meet', inCall: true, captions: true, app: null });
  const events = history();
  for (const ev of events) zelvo.publish(ev);
  const expectedCards = Math.min(30, events.filter((e) => e.type === 'answer').length);

  // The hub holds the whole history once a client's replay carries it.
  for (;;) {
    const ui = await zelvo.connectUi();
    const replay = await ui.next((e) => e.type === 'replay');
    ui.close();
    if (replay.events.length === HISTORY) break;
  }

  // Time from navigation start to the first frame that shows the replayed stream and the live header.
  await browser.context.addInitScript((cards) => {
    window.__firstRender = new Promise((resolve) => {
      const check = () => {
        const stream = document.getElementById('stream');
        const shown = stream && stream.children.length === cards && document.getElementById('activity').textContent === 'Listening';
        if (shown) requestAnimationFrame(() => resolve(performance.now()));
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
  }, expectedCards);

  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const page = await browser.context.newPage();
    await page.goto(`http://127.0.0.1:${zelvo.port}/?app=1&t=${zelvo.token}`);
    times.push(await page.evaluate(() => window.__firstRender));
    if (run === 0) assert.equal(await page.locator('#stream .card').count(), expectedCards);
    await page.close();
  }
  console.log(`page load to first render, ${HISTORY}-event replay, ${RUNS} loads (first load included): ` +
    spread(times, 'ms'));
});
