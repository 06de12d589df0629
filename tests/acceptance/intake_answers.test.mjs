// From caption to answer card with the stand-in Claude Code: sending, replies, timeouts and
// the after-call prompt.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { SOURCE_DIR, startZelvo } from '../lib/zelvo.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';
import { makeStandin, waitUntil } from '../lib/standin.mjs';

const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));

function connectExt(z) {
  const ws = new WebSocket(`ws://127.0.0.1:${z.port}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve({ send: (m) => ws.send(JSON.stringify(m)), close: () => ws.close() }));
    ws.once('error', reject);
  });
}

const finalCaption = (speaker, text) => ({ type: 'final', id: 1, speaker, text, revised: false, replaces: '', spokenAt: Date.now(), ts: Date.now() });
const status = (inCall) => ({ type: 'status', inCall, captions: true, ts: Date.now() });
const messages = (claude) => claude.received().filter((m) => m.lines.some((l) => l.includes('"type":"user"')));
// The text the application sent, out of the envelope.
const sentText = (m) => {
  const content = JSON.parse(m.lines.find((l) => l.includes('"type":"user"'))).message.content;
  return content.split('\n').slice(1, -1).join('\n');
};

async function start(claude, options = {}) {
  const z = await startZelvo({ standin: claude, config: options.config ?? {}, env: { ZELVO_WARMUP: 'off' } });
  const ui = await z.connectUi();
  await ui.next((e) => e.type === 'state' && e.state === 'ready', 20000);
  const ext = await connectExt(z);
  return { z, ui, ext };
}

test('a burst of finals gives one send, and the reply becomes a card with its links sorted', async () => {
  const reply = {
    q: 'Export setup', bullets: ['Use the admin page', 2],
    links: [
      { title: 'FTP', url: 'ftp://files.example/x' },
      { title: 'Wiki', url: 'https://wiki.internal/export', internal: true },
      { title: '', url: 'http://docs.example/export' },
    ],
  };
  const claude = makeStandin({ answer: { replies: [`Here you go: ${JSON.stringify(reply)}`] } });
  const { z, ui, ext } = await start(claude);
  try {
    // "ready" goes out just before the Idle that follows it, and that Idle sends whatever is
    // pending at once, with no debounce: on a loaded machine it can land inside the burst and
    // take only its first lines. Nothing shows when it has passed with nothing to send, so the
    // burst waits well past it.
    await sleep(500);
    const lines = ['Ana: so how do we', 'Ana: set up the export?', 'Me: good question'];
    // Back to back: a pause between them could outlast the debounce on a loaded machine.
    for (const l of lines) {
      const [speaker, text] = l.split(': ');
      ext.send(finalCaption(speaker === 'Me' ? 'You' : speaker, text));
    }
    const sent = await ui.next((e) => e.type === 'sent');
    assert.deepEqual(sent.lines, lines);
    assert.equal(sent.kind, 'auto');
    // Sent by the debounce, after the last of them, not by anything that came sooner.
    const last = ui.events.filter((e) => e.type === 'caption').at(-1);
    assert.equal(last.text, 'good question');
    assert.ok(sent.at - last.at >= 250, `sent ${sent.at - last.at} ms after the last line`);
    const card = await ui.next((e) => e.type === 'answer');
    assert.equal(card.id, sent.id);
    assert.equal(card.q, 'Export setup');
    assert.deepEqual(card.bullets, ['Use the admin page', '2']);
    assert.deepEqual(card.links, [
      { title: 'http://docs.example/export', url: 'http://docs.example/export', internal: false },
      { title: 'Wiki', url: 'https://wiki.internal/export', internal: true },
    ]);
    assert.ok(card.ms >= 0 && card.waitMs >= 0);
    await sleep(400);
    assert.equal(messages(claude).length, 1, 'one message for the whole burst');
    assert.equal(sentText(messages(claude)[0]), lines.join('\n'));
    await z.waitForLog(new RegExp(`\\[zelvo\\] reply #${sent.id}: answer \u00b7 \\d+\\.\\ds before Claude \\+ \\d+\\.\\ds Claude\\n`));
  } finally {
    await z.stop();
  }
});

test('lines without substance wait; a question during a pending answer goes out on Idle', async () => {
  // The first answer takes long enough that the question after it is surely sent while it is awaited.
  const claude = makeStandin({ answers: [{ delayMs: 4000, replies: ['{"skip": true}'] }], answer: { replies: ['{"skip":true}'] } });
  const { z, ui, ext } = await start(claude);
  try {
    ext.send(finalCaption('Ana', 'ok then'));
    await sleep(450);
    assert.equal(ui.events.some((e) => e.type === 'sent'), false);
    ext.send(finalCaption('Bo', 'what is the price?'));
    const first = await ui.next((e) => e.type === 'sent');
    assert.deepEqual(first.lines, ['Ana: ok then', 'Bo: what is the price?']);

    await claude.waitFor((e) => e.event === 'received');
    ext.send(finalCaption('Ana', 'and the discount for schools?'));
    await sleep(400);  // past the debounce: nothing goes out while the first answer is awaited
    assert.equal(messages(claude).length, 1);
    const skip = await ui.next((e) => e.type === 'skip', 15000);
    assert.equal(skip.id, first.id);
    const second = await ui.next((e) => e.type === 'sent');
    assert.deepEqual(second.lines, ['Ana: and the discount for schools?']);
    assert.equal(second.id, first.id + 1);
  } finally {
    await z.stop();
  }
});

test('a failed send keeps its lines, in order, and the asked answer', async () => {
  const claude = makeStandin({ answer: { replies: ['{"skip":true}'] } });
  const { z, ui, ext } = await start(claude);
  try {
    const [first] = claude.log().filter((e) => e.event === 'start');
    rmSync(`/tmp/cc-socks/${first.pid}.sock`);  // the session's socket is gone
    // Each attempt is announced before its delivery, which then fails.
    const failedSend = async () => {
      await ui.next((e) => e.type === 'sent');
      return ui.next((e) => e.type === 'error');
    };
    ext.send(finalCaption('Bo', 'is the API rate limited?'));
    const error = await failedSend();
    assert.equal(error.message, 'could not reach Claude: No such file or directory');
    ext.send(finalCaption('Bo', 'and the burst limit?'));
    await failedSend();
    ui.send({ type: 'ask' });
    await failedSend();
    assert.equal(ui.events.some((e) => e.type === 'sent' || e.type === 'error'), false);

    // A new session takes what is still pending, as one asked message.
    ui.send({ type: 'relaunch' });
    const sent = await ui.next((e) => e.type === 'sent', 20000);
    assert.equal(sent.kind, 'ask');
    assert.deepEqual(sent.lines, ['Bo: is the API rate limited?', 'Bo: and the burst limit?']);
    await claude.waitFor((e) => e.event === 'received');
    const [message] = messages(claude);
    assert.equal(sentText(message), 'ASK NOW\nBo: is the API rate limited?\nBo: and the burst limit?');
  } finally {
    await z.stop();
  }
});

// In a call whose last question waits 4 s for its answer (time for the test's steps before it
// comes, also on a loaded machine), with an after-call prompt set.
async function lastQuestionPending() {
  const claude = makeStandin({ answers: [{ delayMs: 4000, replies: ['{"skip":true}'] }] });
  const started = await start(claude, { config: { afterCallPrompt: 'Write the follow-up.' } });
  started.ext.send(status(true));
  started.ext.send(finalCaption('Ana', 'one last thing: can you send the deck?'));
  await started.ui.next((e) => e.type === 'sent');
  return { claude, ...started };
}

test('the after-call prompt is typed once, after the last answer, even across a quick rejoin', async () => {
  const { claude, z, ui, ext } = await lastQuestionPending();
  try {
    // Two ends within one look of the first end's task: only the latest end may type.
    ext.send(status(false));
    ext.send(status(true));
    ext.send(status(false));
    const ended = await ui.next((e) => e.type === 'callEnded');
    assert.equal(ended.afterCall, true);
    await ui.next((e) => e.type === 'callEnded');
    await ui.next((e) => e.type === 'skip', 15000);
    const typed = await claude.waitFor((e) => e.event === 'typed' && e.text === 'Write the follow-up.', 15000);
    assert.ok(typed.at >= Date.now() - 5000);
    await sleep(1500);
    assert.equal(claude.count((e) => e.event === 'typed'), 1);
    await z.waitForLog("[zelvo] call ended: typing the after-call prompt into Claude's terminal\n");
  } finally {
    await z.stop();
  }
});

test('"new-session" before the after-call prompt is typed drops it, and "/clear" goes in whole', async () => {
  const { claude, z, ui, ext } = await lastQuestionPending();
  try {
    ext.send(status(false));
    assert.equal((await ui.next((e) => e.type === 'callEnded')).afterCall, true);
    ui.send({ type: 'new-session' });  // while the last answer is still pending
    await ui.next((e) => e.type === 'newCall');
    await ui.next((e) => e.type === 'skip', 15000);
    await claude.waitFor((e) => e.event === 'clear', 10000);
    await sleep(1500);  // three more looks of the after-call task
    assert.deepEqual(claude.log().filter((e) => e.event === 'typed').map((e) => e.text), ['/clear']);
  } finally {
    await z.stop();
  }
});

test('a join soon after the end drops the pending after-call prompt', async () => {
  // The answer comes well after the rejoin, also on a loaded machine.
  const claude = makeStandin({ answers: [{ delayMs: 4000, replies: ['{"skip":true}'] }] });
  const { z, ui, ext } = await start(claude);
  try {
    ext.send(status(true));
    ext.send(finalCaption('Ana', 'what about the renewal?'));
    await ui.next((e) => e.type === 'sent');
    ext.send(status(false));
    await ui.next((e) => e.type === 'callEnded');
    await sleep(300);
    ext.send(status(true));  // back in within 90 s, before the answer: nothing is typed
    await ui.next((e) => e.type === 'skip', 15000);
    await sleep(1200);
    assert.equal(claude.count((e) => e.event === 'typed'), 0);
  } finally {
    await z.stop();
  }
});

test('no answer within the reply time becomes a timeout, after the reply time and not before', { timeout: 90000 }, async () => {
  const claude = makeStandin({ answer: { none: true } });
  const { z, ui, ext } = await start(claude);
  try {
    ext.send(finalCaption('Ana', 'does it support single sign-on?'));
    const sent = await ui.next((e) => e.type === 'sent');
    // The timer starts a moment before "sent" reaches the test, so allow a little of the 60 s.
    const sentAt = Date.now();
    const timeout = await ui.next((e) => e.type === 'timeout', 70000);
    const waited = Date.now() - sentAt;
    assert.deepEqual(timeout, { type: 'timeout', id: sent.id });
    assert.ok(waited >= 57000, `the answer was given up after ${waited} ms`);
  } finally {
    await z.stop();
  }
});

test('a config.json saved with control characters starts with none of them in the prompt file or the terminal', async () => {
  const claude = makeStandin({ answers: [{ replies: ['{"skip":true}'] }] });
  // Saved by an earlier version, which took them.
  const config = {
    context: 'Sales\u001b[2J team\u0000\u0003\u009b',
    connectors: ['wi\u0000ki\u001b'],
    docsSites: ['docs\u0000.example.com'],
    afterCallPrompt: 'wrap up\u001b[201~ now\u0003\r',
  };
  const { z, ui, ext } = await start(claude, { config });
  const controls = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/;
  try {
    const prompt = readFileSync(join(z.dataDir, 'workspace/assistant-prompt.md'), 'utf8');
    assert.match(prompt, /Sales\[2J team/);
    assert.match(prompt, /docs\.example\.com/);
    assert.doesNotMatch(prompt, controls);
    const run = claude.shellRuns().find((args) => args[3]?.startsWith('exec claude'));
    assert.match(run[3], /wiki/);
    assert.doesNotMatch(run.join(' '), controls);
    for (const field of ['the context', 'the connector names', 'the documentation sites', 'the after-call prompt'])
      assert.equal(z.stderr().split(`[zelvo] config.json: control characters left out of ${field}\n`).length, 2, field);

    ext.send(status(true));
    ext.send(finalCaption('Ana', 'can you send the deck?'));
    await ui.next((e) => e.type === 'sent');
    ext.send(status(false));
    assert.equal((await ui.next((e) => e.type === 'callEnded')).afterCall, true);
    const typed = await claude.waitFor((e) => e.event === 'typed' && e.text.startsWith('wrap up'), 15000);
    assert.equal(typed.text, 'wrap up[201~ now');
  } finally {
    await z.stop();
  }
});
