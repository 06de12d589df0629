// content.js on the fixture Meet page in headless Chromium, with the page clock under test control.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, openMeetPage } from './chromium.mjs';

const T0 = 1_700_000_000_000;
let browser;
before(async () => {
  browser = await launchChromium();
});
after(() => browser?.close());

// A fresh page load with content.js running; join starts a call first. Messages so far are taken.
async function meetPage(t, join) {
  const p = await openMeetPage(browser, { time: T0 });
  t.after(async () => {
    assert.deepEqual(p.errors, [], 'no exception escaped in the page');
    await p.close();
  });
  await p.inject();
  if (join) {
    await p.meet('join', join);
    await p.run(50);
  }
  await p.taken();
  return p;
}

const noTs = (messages) => messages.map(({ ts, ...rest }) => rest);
const statuses = (messages) => messages.filter((m) => m.type === 'status').map((m) => [m.inCall, m.captions]);
const touchPage = (p) => p.page.evaluate(() => document.getElementById('stage').append('.'));

test('a growing block: partials while it grows, one final 1200 ms after its last change', async (t) => {
  const p = await meetPage(t, { captions: true });
  await p.meet('say', 'Ana', 'A B C');
  await p.run(50);
  const t1 = await p.now();
  const [partial] = await p.taken();
  assert.deepEqual(Object.keys(partial), ['type', 'id', 'speaker', 'text', 'revised', 'replaces', 'ts']);
  assert.deepEqual(partial, { type: 'partial', id: 1, speaker: 'Ana', text: 'A B C', revised: false, replaces: '', ts: t1 });

  await p.meet('update', 0, 'A  B C\u00a0D E ');
  await p.run(50);
  const t2 = await p.now();
  assert.deepEqual(noTs(await p.taken()), [{ type: 'partial', id: 1, speaker: 'Ana', text: 'A B C D E', revised: false, replaces: '' }]);

  await p.run(600);
  await touchPage(p); // a scan that finds the text unchanged sends nothing and keeps the timer
  await p.run(599);
  assert.deepEqual(await p.taken(), []);
  await p.run(1);
  const [final] = await p.taken();
  assert.deepEqual(Object.keys(final), ['type', 'id', 'speaker', 'text', 'revised', 'replaces', 'spokenAt', 'ts']);
  assert.deepEqual(final, { type: 'final', id: 1, speaker: 'Ana', text: 'A B C D E', revised: false, replaces: '', spokenAt: t2, ts: t2 + 1200 });

  await p.meet('update', 0, 'A B C D E F G');
  await p.run(50);
  const t3 = await p.now();
  assert.deepEqual(noTs(await p.taken()), [{ type: 'partial', id: 1, speaker: 'Ana', text: 'F G', revised: false, replaces: '' }]);
  await p.run(1200);
  assert.deepEqual(noTs(await p.taken()), [
    { type: 'final', id: 1, speaker: 'Ana', text: 'F G', revised: false, replaces: '', spokenAt: t3 },
  ]);
});

test('revisions of words already final', async (t) => {
  const p = await meetPage(t, { captions: true });
  // after: what Meet shows once `before` was final; sent: the partial and final it gives, or null
  const cases = [
    { before: 'A B C D', after: 'A B C X Y', sent: { text: 'X Y', revised: true, replaces: 'D' } },
    { before: 'hello, World', after: 'Hello world again', sent: { text: 'again', revised: false, replaces: '' } },
    { before: 'dont stop', after: "don't stop", sent: { text: "don't stop", revised: true, replaces: 'dont stop' } },
    { before: 'don\u2019t go', after: 'dont go now', sent: { text: 'now', revised: false, replaces: '' } },
    { before: 'A B C D', after: 'A B', sent: null, next: 'A B E', nextSent: { text: 'E', revised: false, replaces: '' } },
  ];
  for (const [n, c] of cases.entries()) {
    const speaker = `S${n}`;
    const block = await p.meet('say', speaker, c.before);
    await p.run(50);
    await p.run(1200);
    assert.deepEqual((await p.taken()).map((m) => m.type), ['partial', 'final'], `${c.before}: first final`);

    const expect = async (text, sent) => {
      await p.meet('update', block, text);
      await p.run(50);
      const partials = noTs(await p.taken());
      await p.run(1200);
      const finals = noTs(await p.taken());
      if (sent === null) {
        assert.deepEqual([partials, finals], [[], []], `${c.before} -> ${text} sends nothing`);
        return;
      }
      assert.deepEqual(partials, [{ type: 'partial', id: n + 1, speaker, ...sent }], `${c.before} -> ${text}`);
      assert.equal(finals.length, 1);
      assert.deepEqual({ ...finals[0], spokenAt: 0 }, { type: 'final', id: n + 1, speaker, ...sent, spokenAt: 0 });
    };
    await expect(c.after, c.sent);
    if (c.next) await expect(c.next, c.nextSent);
  }
});

test('several speakers: a new block finalises the open one at once; names and removals', async (t) => {
  const p = await meetPage(t, { captions: true });
  await p.meet('say', 'Ana', 'A B');
  await p.run(50);
  const spokenAna = await p.now();
  await p.run(300);
  await p.taken();

  await p.meet('say', 'Bo', 'C D');
  await p.run(50);
  assert.deepEqual(noTs(await p.taken()), [
    { type: 'final', id: 1, speaker: 'Ana', text: 'A B', revised: false, replaces: '', spokenAt: spokenAna },
    { type: 'partial', id: 2, speaker: 'Bo', text: 'C D', revised: false, replaces: '' },
  ]);

  const cy = await p.meet('say', 'Cy', '');
  await p.run(50);
  assert.deepEqual((await p.taken()).map((m) => [m.type, m.speaker, m.text]), [['final', 'Bo', 'C D']], 'an empty new block sends nothing itself');

  await p.meet('update', cy, 'E');
  await p.run(50);
  await p.meet('rename', cy, ' ');
  await p.meet('update', cy, 'E F');
  await p.run(50);
  assert.deepEqual((await p.taken()).map((m) => [m.type, m.id, m.speaker, m.text]), [
    ['partial', 3, 'Cy', 'E'],
    ['partial', 3, 'Cy', 'E F'],
  ], 'an emptied name keeps the last one');

  await p.meet('remove', cy);
  await p.run(50);
  assert.deepEqual((await p.taken()).map((m) => [m.type, m.speaker, m.text]), [['final', 'Cy', 'E F']], 'a removed block is final at once');
  await p.run(1500);
  assert.deepEqual(await p.taken(), [], 'and only once');
});

test('captions are turned on once per page load, and only in a call', async (t) => {
  const cases = [
    // [join options, clicks after joining, clicks after the user turns them off, then again]
    { join: { captions: false, lang: 'en' }, clicks: [1, 1, 1], status: [[true, true], [true, false], []] },
    { join: { captions: false, lang: 'pt' }, clicks: [1, 1, 1], status: [[true, true], [true, false], []] },
    { join: { captions: true, lang: 'en' }, clicks: [0, 1, 1], status: [[true, true], [], [true, false]] },
  ];
  for (const c of cases) {
    const p = await meetPage(t);
    const clicks = [];
    const status = [];
    await p.meet('join', c.join);
    for (let round = 0; round < 3; round++) {
      if (round > 0) await p.meet('setCaptions', false);
      await p.run(50);
      clicks.push(await p.page.evaluate(() => window.meet.clicks));
      status.push(statuses(await p.taken()).flat());
    }
    assert.deepEqual(clicks, c.clicks, JSON.stringify(c.join));
    assert.deepEqual(status, c.status, JSON.stringify(c.join));
  }

  const lobby = await meetPage(t);
  await lobby.meet('lobbyWithCaptionsButton');
  await lobby.run(50);
  assert.equal(await lobby.page.evaluate(() => window.meet.clicks), 0, 'no click outside a call');
});

test('call start and end, and the status sent again on hello, pagehide and pageshow', async (t) => {
  const p = await meetPage(t);
  await p.meet('join', { captions: true });
  await p.run(50);
  assert.deepEqual(await p.taken().then(statuses), [[true, true]]);

  await p.meet('say', 'Ana', 'bye all');
  await p.run(50);
  const spoken = await p.now();
  await p.meet('leave');
  await p.run(50);
  assert.deepEqual(noTs(await p.taken()), [
    { type: 'partial', id: 1, speaker: 'Ana', text: 'bye all', revised: false, replaces: '' },
    { type: 'status', inCall: false, captions: false },
  ]);
  await p.run(1150);
  assert.deepEqual(noTs(await p.taken()), [{ type: 'final', id: 1, speaker: 'Ana', text: 'bye all', revised: false, replaces: '', spokenAt: spoken }]);

  await touchPage(p);
  await p.run(50);
  assert.deepEqual(await p.taken(), [], 'an unchanged status is not sent');
  await p.hello();
  assert.deepEqual(await p.taken().then(statuses), [[false, false]]);
  await p.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: true })));
  assert.deepEqual(await p.taken().then(statuses), [[false, false]], 'leaving always reports false/false');
  await p.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: false })));
  assert.deepEqual(await p.taken(), [], 'a fresh show is not a restore');
  await p.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
  assert.deepEqual(await p.taken().then(statuses), [[false, false]]);

  await p.meet('join', { captions: true });
  await p.meet('say', 'Bo', 'hi');
  await p.run(50);
  await p.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
  assert.deepEqual((await p.taken()).map((m) => [m.type, m.text ?? m.inCall]), [
    ['status', true],
    ['partial', 'hi'],
    ['final', 'hi'],
    ['status', false],
  ], 'pagehide finalises the open block');
});

test('caption markup without the known class names is read from the speaker avatar', async (t) => {
  const p = await meetPage(t, { captions: true });
  await p.meet('setRegionHtml', '<div class="q"><div class="a"><img alt=""><div>Ana</div></div><div class="t">hello <b>there</b></div></div>');
  await p.run(50);
  assert.deepEqual((await p.taken()).map((m) => [m.type, m.speaker, m.text]), [['partial', 'Ana', 'hello there']]);

  await p.meet('setRegionHtml', '<div class="nMcdL"><div><img alt=""><span>Bo</span></div><div><span>good</span> <span>morning</span></div></div>');
  await p.run(50);
  assert.deepEqual((await p.taken()).map((m) => [m.type, m.speaker, m.text]), [
    ['final', 'Ana', 'hello there'],
    ['partial', 'Bo', 'good morning'],
  ]);
});

test('a caption area that can not be parsed is dumped once, after 5 s', async (t) => {
  const p = await meetPage(t, { captions: true });
  const filler = 'word '.repeat(1500);
  await p.meet('setRegionHtml', `<div class="zz"><span>${filler}</span></div>`);
  await p.run(50); // this scan starts the 5 s
  await p.run(4900);
  await touchPage(p);
  await p.run(50);
  assert.deepEqual(await p.taken(), [], 'not before 5000 ms');
  await touchPage(p);
  await p.run(50);
  const [debug, ...rest] = await p.taken();
  assert.deepEqual(rest, []);
  assert.deepEqual(Object.keys(debug), ['type', 'html', 'ts']);
  assert.equal(debug.type, 'debug');
  assert.equal(debug.html.length, 6000);
  assert.match(debug.html, /^<div role="region" aria-label="Captions"[^>]*><div class="zz"><span>word word/);

  for (let i = 0; i < 3; i++) {
    await p.run(5000);
    await touchPage(p);
    await p.run(50);
  }
  assert.deepEqual(await p.taken(), [], 'never a second dump');
});

test('a reloaded extension ("Extension context invalidated") stops the script quietly', async (t) => {
  const p = await meetPage(t, { captions: true });
  await p.meet('say', 'Ana', 'A B');
  await p.run(50);
  assert.equal((await p.taken()).length, 1);

  await p.runtimeMode('invalidated');
  await p.meet('update', 0, 'A B C');
  await p.run(50);
  await p.run(3000); // the block's pending final must not throw from its timer
  await p.runtimeMode('ok');
  await p.meet('update', 0, 'A B C D');
  await p.run(50);
  await p.run(1500);
  assert.deepEqual(await p.taken(), [], 'the page is no longer observed');

  const q = await meetPage(t, { captions: true });
  await q.runtimeMode('rejects'); // the worker did not take the message
  await q.meet('say', 'Bo', 'still here');
  await q.run(50);
  await q.run(1200);
  assert.deepEqual((await q.taken()).map((m) => m.type), ['partial', 'final'], 'a refused delivery does not stop the script');
});
