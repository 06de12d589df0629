// The background script's socket, queue, keep-alive, back-off, badge and status fold.
import { test, mock, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadBackground, settle } from './background-harness.mjs';

const T0 = 1_700_000_000_000;

beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: T0 }));
afterEach(() => mock.timers.reset());

const tick = (ms) => mock.timers.tick(ms);
const statusOf = (frames) => frames.filter((f) => f.type === 'status').map((f) => [f.inCall, f.captions]);

async function connected(options) {
  const bg = loadBackground(options);
  bg.last().accept();
  await settle();
  return bg;
}

test('at load: badge OFF, the reconnect alarm, and one socket however often connect is asked for', () => {
  const bg = loadBackground();
  assert.deepEqual(bg.badge, [{ text: 'OFF', color: '#9ca3af' }]);
  assert.deepEqual(bg.alarms, [{ name: 'reconnect', periodInMinutes: 0.5 }]);
  assert.equal(bg.sockets.length, 1);
  assert.equal(bg.sockets[0].url, 'ws://127.0.0.1:7777/ext');

  bg.startup();
  bg.installed();
  bg.alarm();
  bg.fromTab(1, { type: 'partial', id: 1, speaker: 'A', text: 'x', revised: false, replaces: '', ts: 1 });
  assert.equal(bg.sockets.length, 1, 'no second socket while the first is connecting');
});

test('on open: badge ON, the queue in order, then the forced status, then hello to every Meet tab', async () => {
  const bg = loadBackground({ meetTabs: [4, 9], helloFails: [9] });
  for (let n = 1; n <= 501; n++) bg.fromTab(4, { type: 'partial', id: n, speaker: 'Ana', text: `w${n}`, revised: false, replaces: '', ts: n });
  tick(3000);
  bg.last().accept();
  await settle();

  const frames = bg.last().frames();
  assert.equal(frames.length, 501);
  assert.deepEqual(frames.slice(0, 500).map((f) => f.id), Array.from({ length: 500 }, (_, i) => i + 2), 'the oldest is dropped');
  assert.equal(bg.last().sent.at(-1), `{"type":"status","inCall":false,"captions":false,"ts":${T0 + 3000}}`);
  assert.deepEqual(bg.badge.at(-1), { text: 'ON', color: '#16a34a' });
  assert.deepEqual(bg.queries, [{ url: 'https://meet.google.com/*' }]);
  assert.deepEqual(bg.hellos, [
    { id: 4, message: { type: 'hello' } },
    { id: 9, message: { type: 'hello' } },
  ]);

  bg.fromTab(4, { type: 'final', id: 7, speaker: 'Ana', text: 'now', revised: false, replaces: '', spokenAt: 5, ts: 6 });
  assert.equal(bg.last().sent.at(-1), '{"type":"final","id":7,"speaker":"Ana","text":"now","revised":false,"replaces":"","spokenAt":5,"ts":6}');
});

test('content messages other than status go out unchanged, as the content script made them', async () => {
  const bg = await connected();
  const messages = [
    { type: 'partial', id: 3, speaker: 'Bo', text: 'hi there', revised: true, replaces: 'hey', ts: 11 },
    { type: 'final', id: 3, speaker: '', text: 'hi', revised: false, replaces: '', spokenAt: 10, ts: 12 },
    { type: 'debug', html: '<div role="region">?</div>', ts: 13 },
  ];
  const before = bg.last().sent.length;
  for (const m of messages) bg.fromTab(2, m);
  assert.deepEqual(bg.last().sent.slice(before), messages.map((m) => JSON.stringify(m)));
});

test('the call status of all Meet tabs is folded into one, sent only when it changes', async () => {
  const bg = await connected();
  const sock = bg.last();
  // [what happens, the aggregate sent or null for nothing]
  const steps = [
    [() => bg.fromTab(1, { type: 'status', inCall: true, captions: false, ts: 1 }), [true, false]],
    [() => bg.fromTab(2, { type: 'status', inCall: false, captions: true, ts: 1 }), null],
    [() => bg.fromTab(1, { type: 'status', inCall: true, captions: true, ts: 1 }), [true, true]],
    [() => bg.fromTab(1, { type: 'status', inCall: true, captions: 'true', ts: 1 }), [true, false]],
    [() => bg.fromTab(3, { type: 'status', inCall: 1, captions: true, ts: 1 }), null],
    [() => bg.fromTab(null, { type: 'status', inCall: true, captions: true, ts: 1 }), null],
    [() => bg.closeTab(77), null],
    [() => bg.closeTab(2), null],
    [() => bg.closeTab(1), [false, false]],
  ];
  for (const [i, [act, expected]] of steps.entries()) {
    const before = sock.sent.length;
    tick(10);
    act();
    const out = sock.frames().slice(before);
    if (expected === null) {
      assert.deepEqual(out, [], `step ${i} sends nothing`);
    } else {
      assert.equal(out.length, 1, `step ${i} sends one status`);
      assert.deepEqual(Object.keys(out[0]), ['type', 'inCall', 'captions', 'ts']);
      assert.deepEqual([out[0].inCall, out[0].captions], expected, `step ${i}`);
      assert.equal(out[0].ts, Date.now(), 'the background clock, not the tab message');
    }
  }
});

test('keep-alive: one ping every 20 s on the open socket, and none after it closed', async () => {
  const bg = await connected();
  const first = bg.last();
  const pings = (sock) => sock.sent.filter((t) => t === '{"type":"ping"}').length;
  tick(19_999);
  assert.equal(pings(first), 0);
  tick(1);
  assert.equal(pings(first), 1);
  tick(20_000);
  assert.equal(pings(first), 2);

  first.drop();
  tick(60_000); // a closed stand-in socket throws on send, which would fail the test
  assert.equal(pings(first), 2);

  const second = bg.last();
  assert.notEqual(second, first);
  second.accept();
  await settle();
  tick(20_000);
  assert.equal(pings(second), 1, 'only one ping timer runs');
});

test('back-off: 500 ms doubling to 10 s between attempts, the alarm in between, 500 ms again after an open', async () => {
  const bg = loadBackground();
  const attemptAfter = (delay) => {
    const count = bg.sockets.length;
    bg.last().drop();
    assert.equal(bg.badge.at(-1).text, 'OFF');
    tick(delay - 1);
    assert.equal(bg.sockets.length, count, `no attempt before ${delay} ms`);
    tick(1);
    assert.equal(bg.sockets.length, count + 1, `an attempt at ${delay} ms`);
  };
  for (const delay of [500, 1000, 2000, 4000, 8000, 10_000, 10_000]) attemptAfter(delay);

  bg.last().drop();
  tick(3000);
  const count = bg.sockets.length;
  bg.alarm();
  assert.equal(bg.sockets.length, count + 1, 'the alarm connects at once');
  tick(7000); // the pending retry finds a socket connecting and opens none
  assert.equal(bg.sockets.length, count + 1);

  bg.last().accept();
  await settle();
  assert.equal(bg.badge.at(-1).text, 'ON');
  attemptAfter(500);
  attemptAfter(1000);
});

test('reconnect after the app restarted: tabs pruned to the open Meet tabs, status forced, hello again', async () => {
  const bg = await connected({ meetTabs: [5] });
  bg.fromTab(5, { type: 'status', inCall: true, captions: true, ts: 1 });
  assert.deepEqual(statusOf(bg.last().frames()).at(-1), [true, true]);

  bg.last().drop();
  bg.setMeetTabs([]);
  tick(500);
  bg.last().accept();
  await settle();
  assert.deepEqual(statusOf(bg.last().frames()), [[false, false]], 'the closed tab no longer counts');
  bg.closeTab(5);
  assert.equal(bg.last().frames().length, 1, 'the pruned tab is forgotten');

  bg.setMeetTabs([6]);
  bg.fromTab(6, { type: 'status', inCall: false, captions: false, ts: 1 });
  bg.last().drop();
  tick(500);
  bg.last().accept();
  await settle();
  assert.deepEqual(statusOf(bg.last().frames()), [[false, false]], 'forced even though unchanged');
  assert.deepEqual(bg.hellos.map((h) => h.id), [5, 6]);
});

// An old socket that was still closing when a newer one was made reports its close late.
for (const lateClose of ['before the new socket opens', 'after the new socket opened']) {
  test(`a late close of a replaced socket leaves the current one alone (${lateClose})`, async () => {
    const bg = await connected();
    const old = bg.last();
    old.startClosing();
    bg.alarm();
    const current = bg.last();
    assert.notEqual(current, old);

    if (lateClose === 'before the new socket opens') {
      old.drop();
      current.accept();
    } else {
      current.accept();
      old.drop();
    }
    await settle();

    assert.equal(bg.badge.at(-1).text, 'ON');
    tick(30_000);
    assert.equal(bg.sockets.length, 2, 'no reconnect was scheduled for the old socket');
    assert.equal(current.sent.filter((t) => t === '{"type":"ping"}').length, 1, 'keep-alive still runs');
    bg.fromTab(1, { type: 'debug', html: 'x', ts: 1 });
    assert.equal(current.sent.at(-1), '{"type":"debug","html":"x","ts":1}', 'sent at once, not queued');
  });
}
