// Call intake from outside: /ext frames with the extension's origin in, /ui events out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { SOURCE_DIR, startZelvo, tempDir } from '../lib/zelvo.mjs';
import { waitUntil } from '../lib/standin.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';

const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));

function connectExt(z) {
  const ws = new WebSocket(`ws://127.0.0.1:${z.port}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve({
      ws,
      send(message) { ws.send(typeof message === 'string' ? message : JSON.stringify(message)); },
      close() { return new Promise((done) => { ws.once('close', done); ws.close(); }); },
      drop() { return new Promise((done) => { ws.once('close', done); ws.terminate(); }); },
    }));
    ws.once('error', reject);
  });
}

const finalCaption = (speaker, text, extra = {}) => ({ type: 'final', id: 1, speaker, text, revised: false, replaces: '', spokenAt: Date.now(), ts: Date.now(), ...extra });
const status = (inCall, captions = true) => ({ type: 'status', inCall, captions, ts: Date.now() });
const isCaption = (text) => (e) => e.type === 'caption' && e.text === text;

test('captions are normalised, filtered and shown live', async () => {
  const z = await startZelvo();
  try {
    const ui = await z.connectUi();
    const ext = await connectExt(z);
    assert.deepEqual(await ui.next((e) => e.type === 'ext'), { type: 'ext', connected: true });

    ext.send({ type: 'partial', id: 1, speaker: 'You', text: '  half a thought ', revised: false, replaces: '', ts: 1 });
    assert.deepEqual(await ui.next((e) => e.type === 'caption'),
      { type: 'caption', speaker: 'Me', text: 'half a thought', partial: true });

    // Markers, keep-alives, junk and unknown messages show nothing and keep the socket open.
    ext.send(finalCaption('Ana', '[music]'));
    ext.send(finalCaption('Ana', 'Foreign.'));
    ext.send(finalCaption('Ana', '(laughs) (claps)'));
    ext.send({ type: 'ping' });
    ext.send('not json');
    ext.send({ type: 'debug', html: '<div></div>', ts: 1 });
    ext.ws.send(Buffer.from([1, 2, 3]));
    const before = Date.now();
    ext.send(finalCaption('', 'Is the export ready?', { revised: true }));
    const shown = await ui.next((e) => e.type === 'caption');
    assert.equal(shown.text, 'Is the export ready?');
    assert.equal(shown.speaker, 'Unknown');
    assert.equal(shown.partial, false);
    assert.equal(shown.revised, true);
    assert.ok(shown.at >= before - 5 && shown.at <= Date.now() + 5);

    // A later page gets the final in its replay, never the partial.
    const late = await z.connectUi();
    const replay = await late.next((e) => e.type === 'replay');
    assert.deepEqual(replay.events.map((e) => e.text), ['Is the export ready?']);
  } finally {
    await z.stop();
  }
});

test('a call starts and ends; a rejoin within ten minutes keeps the transcript', async () => {
  const z = await startZelvo();
  try {
    const ui = await z.connectUi();
    const ext = await connectExt(z);
    // Taken before the join is sent: the application's clock starts later, never earlier.
    const joined = Date.now();
    ext.send(status(true, 'yes'));
    assert.deepEqual(await ui.next((e) => e.type === 'meet'), { type: 'meet', inCall: true, captions: false, app: null });
    ext.send(finalCaption('Ana', 'We need the quarterly numbers'));
    await ui.next(isCaption('We need the quarterly numbers'));

    await sleep(200);
    ext.send(status(false, false));
    await ui.next((e) => e.type === 'meet' && e.inCall === false);
    const ended = await ui.next((e) => e.type === 'callEnded');
    assert.equal(ended.afterCall, false);  // nothing set up yet: no after-call prompt
    assert.ok(ended.durationMs >= 150 && ended.durationMs <= Date.now() - joined + 5, JSON.stringify(ended));

    ext.send(status(true));
    ext.send(status(true));  // twice in a row: one start, two "meet"
    await ui.next((e) => e.type === 'meet' && e.inCall);
    await ui.next((e) => e.type === 'meet' && e.inCall);
    ext.send(status(false));
    const second = await ui.next((e) => e.type === 'callEnded');
    assert.ok(second.durationMs >= ended.durationMs, 'the duration counts from the first join');
    assert.equal(ui.events.some((e) => e.type === 'newCall'), false);

    const late = await z.connectUi();
    const replay = await late.next((e) => e.type === 'replay');
    assert.deepEqual(replay.events.filter((e) => e.type === 'caption').map((e) => e.text), ['We need the quarterly numbers']);
    assert.equal(replay.events.filter((e) => e.type === 'callEnded').length, 2);
  } finally {
    await z.stop();
  }
});

test('"new-session" starts afresh: transcript, history and a "newCall"', async () => {
  const z = await startZelvo();
  try {
    const ui = await z.connectUi();
    const ext = await connectExt(z);
    ext.send(finalCaption('Ana', 'Something said before'));
    await ui.next(isCaption('Something said before'));
    ui.send({ type: 'new-session', warm: 'true' });
    await ui.next((e) => e.type === 'newCall');
    const late = await z.connectUi();
    assert.deepEqual((await late.next((e) => e.type === 'replay')).events, []);
    await z.waitForLog('[zelvo] new call: fresh transcript and Claude conversation\n');
  } finally {
    await z.stop();
  }
});

test('the call goes on while any extension is in it; the last one leaving ends it', async () => {
  const z = await startZelvo();
  try {
    const ui = await z.connectUi();
    const a = await connectExt(z);
    const b = await connectExt(z);
    await ui.next((e) => e.type === 'ext' && e.connected);
    await ui.next((e) => e.type === 'ext' && e.connected);
    a.send(status(true));
    await ui.next((e) => e.type === 'meet' && e.inCall);

    // The other browser reconnects: nothing is published, the call goes on.
    await b.drop();
    const b2 = await connectExt(z);
    b2.send(status(false, false));
    assert.deepEqual(await ui.next((e) => e.type === 'meet'), { type: 'meet', inCall: true, captions: true, app: null });
    await b2.close();
    await sleep(150);
    assert.equal(ui.events.some((e) => e.type === 'callEnded' || (e.type === 'ext' && !e.connected)), false);

    await a.drop();  // a read error ends it like a close
    await ui.next((e) => e.type === 'ext' && e.connected === false);
    assert.deepEqual(await ui.next((e) => e.type === 'meet'), { type: 'meet', inCall: false, captions: false, app: null });
    await ui.next((e) => e.type === 'callEnded');
    const late = await z.connectUi();
    assert.deepEqual(await late.next((e) => e.type === 'ext'), { type: 'ext', connected: false });
  } finally {
    await z.stop();
  }
});

test('"open" hands only web links to the system opener, as one argument', async () => {
  const bin = tempDir('zelvo-bin-');
  const record = join(bin, 'opened.txt');
  // One line per run, written at once: the number of arguments and the first one.
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s|%s\\n' "$#" "$1" >> '${record}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const z = await startZelvo({ env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    const ui = await z.connectUi();
    for (const url of ['file:///etc/passwd', 'HTTPS://caps.example/', 'mailto:a@b.c', 'javascript:alert(1)', ' https://lead.example/']) {
      ui.send({ type: 'open', url });
    }
    ui.send({ type: 'open', url: 42 });
    ui.send({ type: 'open', url: 'https://docs.example/a b?q=$(touch /tmp/x);x' });
    ui.send({ type: 'open', url: 'http://' });
    const runs = () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []);
    await waitUntil(() => runs().length >= 2, 15000, 'the two openers');
    await sleep(500);  // time for a third opener, which must not come
    assert.deepEqual(runs().sort(), ['1|http://', '1|https://docs.example/a b?q=$(touch /tmp/x);x']);
    // Every opener that ended is reaped: no child of ours is left, not even a zombie.
    const children = () => readdirSync(`/proc/${z.proc.pid}/task`)
      .flatMap((t) => readFileSync(`/proc/${z.proc.pid}/task/${t}/children`, 'utf8').split(' ').filter(Boolean));
    await waitUntil(() => children().length === 0, 10000, 'the openers to be reaped').catch(() => {});
    assert.deepEqual(children(), []);
  } finally {
    await z.stop();
  }
});
