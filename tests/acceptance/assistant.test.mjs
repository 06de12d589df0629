// The assistant session seen from outside: zelvo-headless runs the stand-in `claude` through
// the fake login shell, and the tests look at what the stand-in received and at the events.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, readdirSync, readFileSync, readlinkSync, statSync, writeFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import WebSocket from 'ws';
import { queuedBytes } from '../lib/http.mjs';
import { SOURCE_DIR, startZelvo, tempDir } from '../lib/zelvo.mjs';
import { alive, makeStandin, waitUntil } from '../lib/standin.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';

const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));

const WARMUP = 'Warm-up before the call: load SendMessage, WebSearch and the knowledge-source tools you will use (ToolSearch), run one quick search in each configured source and one WebSearch, then reply {"skip":true}.';
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const state = (name) => (e) => e.type === 'state' && e.state === name;
const starts = (claude) => claude.log().filter((e) => e.event === 'start');

async function startReady(claude, options = {}) {
  const z = await startZelvo({ standin: claude, config: {}, ...options });
  const ui = await z.connectUi();
  const ready = await ui.next(state('ready'), 20000);
  return { z, ui, ready };
}

function connectPty(z) {
  const ws = new WebSocket(`ws://127.0.0.1:${z.port}/pty?t=${z.token}`, { origin: `http://127.0.0.1:${z.port}` });
  const frames = [];
  let closed = false;
  ws.on('message', (data, binary) => frames.push({ data: Buffer.from(data), binary }));
  ws.on('close', () => { closed = true; });
  const pty = {
    ws, frames,
    text: () => Buffer.concat(frames.map((f) => f.data)).toString('utf8'),
    isClosed: () => closed,
    waitText: (part, ms = 15000) => waitUntil(() => pty.text().includes(part), ms, `terminal text ${JSON.stringify(part)}`),
  };
  return new Promise((resolve, reject) => { ws.once('open', () => resolve(pty)); ws.once('error', reject); });
}

test('launch: the exact command line, environment, statuses and warm-up message', async () => {
  const claude = makeStandin({ answer: { delayMs: 150, replies: ['{"skip":true}'] } });
  const { z, ui, ready } = await startReady(claude, {
    env: { LANG: undefined, CLAUDECODE: '1', CLAUDE_CODE_X: '1', CLAUDE_PID: '7', CLAUDE_EFFORT: 'high', CLAUDE_X: '1' },
  });
  try {
    const [start] = starts(claude);
    assert.ok(start, 'the stand-in was started');

    // Through the login shell, with exactly this command text.
    const run = claude.shellRuns().find((args) => args[3]?.startsWith('exec claude'));
    const workspace = join(z.dataDir, 'workspace');
    const prompt = join(workspace, 'assistant-prompt.md');
    const sessionId = start.argv[3];
    assert.match(sessionId, UUID4);
    assert.deepEqual(run, ['-l', '-i', '-c',
      `exec claude --name zelvo --session-id ${sessionId} --model sonnet --effort low --append-system-prompt-file '${prompt}' --settings '{"spinnerTipsEnabled":false}' --disallowedTools 'Bash,Edit,Write,NotebookEdit,Read,Grep,Glob' --allowedTools 'SendMessage,ToolSearch,WebSearch,WebFetch'`]);
    assert.equal(start.cwd, workspace);
    assert.ok(readFileSync(prompt, 'utf8').startsWith('You are a live call assistant. \nA helper app'));
    assert.deepEqual([start.cols, start.rows], [100, 30]);

    // The Claude Code variables stay behind; TERM, COLORTERM and a default LANG are added.
    for (const name of ['CLAUDECODE', 'CLAUDE_CODE_X', 'CLAUDE_PID', 'CLAUDE_EFFORT']) assert.equal(start.env[name], undefined, name);
    assert.equal(start.env.CLAUDE_X, '1');
    assert.equal(start.env.TERM, 'xterm-256color');
    assert.equal(start.env.COLORTERM, 'truecolor');
    assert.equal(start.env.LANG, 'en_US.UTF-8');

    // The connectors listing ran at start-up through the same shell and filter.
    const listing = await claude.waitFor((e) => e.event === 'mcp-list');
    assert.deepEqual(listing.argv, ['mcp', 'list']);
    assert.equal(listing.env.CLAUDECODE, undefined);
    assert.equal(listing.env.CLAUDE_X, '1');

    // The statuses, in order, with the stand-in's pid.
    assert.match(ready.detail, /^warm in \d+\.\ds$/);
    const texts = z.stderr();
    const order = ['claude: starting \u2014 launching Claude Code', `claude: warming \u2014 pid ${start.pid} is up; warming up tools`, 'claude: ready \u2014 warm in'];
    let at = 0;
    for (const line of order) {
      const i = texts.indexOf(line, at);
      assert.ok(i >= 0, `log has ${line}:\n${texts}`);
      at = i;
    }
    assert.match(texts, /starting Claude: context: \(none\) \| connectors: \(none, web search only\) \| docs sites: \(none\) \| model: sonnet, effort low/);

    // The warm-up, byte for byte: the auth line with the peer token, then the message line.
    const [message] = claude.received();
    assert.equal(message.verified, true);
    const lines = message.text.split('\n');
    assert.equal(lines.length, 3);
    assert.equal(lines[2], '');
    const keyFile = readdirSync(join(z.home, '.claude/sessions')).find((f) => f.endsWith('.key'));
    const token = JSON.parse(readFileSync(join(z.home, '.claude/sessions', keyFile), 'utf8')).peerToken;
    assert.equal(lines[0], `{"token":"${token}","type":"auth"}`);
    const address = `uds:/tmp/cc-socks/${z.proc.pid}.sock`;
    const line = JSON.parse(lines[1]);
    assert.deepEqual(Object.keys(line), ['from', 'message', 'msgV', 'msg_id', 'priority', 'type']);
    assert.deepEqual(Object.keys(line.message), ['content', 'role']);
    assert.match(line.msg_id, UUID4);
    assert.equal(lines[1], JSON.stringify({
      from: address,
      message: { content: `<cross-session-message from="${address}" from-name="zelvo" from-mode="prompting">\n${WARMUP}\n</cross-session-message>`, role: 'user' },
      msgV: 1, msg_id: line.msg_id, priority: 'next', type: 'user',
    }));
    // The token never reaches a log line.
    assert.ok(!z.stderr().includes(token));
    // One warm-up, no further message.
    assert.equal(claude.received().length, 1);
  } finally {
    ui.close();
    await z.stop();
  }
});

test('without settings the assistant waits for setup and starts nothing', async () => {
  const claude = makeStandin();
  const z = await startZelvo({ standin: claude });
  try {
    const ui = await z.connectUi();
    const setup = await ui.next((e) => e.type === 'state');
    assert.deepEqual(setup, { detail: 'waiting for setup', state: 'setup', type: 'state' });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(starts(claude).length, 0);
    assert.ok(!z.stderr().includes('starting Claude'));
    ui.close();
  } finally {
    await z.stop();
  }
});

test('with no claude command on the login shell\'s PATH the status says to install Claude Code and log in', async () => {
  const claude = makeStandin();
  const bin = tempDir('zelvo-nobin-');
  const shell = join(bin, 'login-shell');
  writeFileSync(shell, `#!/bin/sh\nPATH=${bin}\nexport PATH\nexec /bin/sh -c "$4"\n`);
  chmodSync(shell, 0o755);
  const z = await startZelvo({ standin: claude, config: {}, env: { SHELL: shell } });
  const ui = await z.connectUi();
  try {
    const down = await ui.next(state('down'), 20000);
    assert.equal(down.detail, 'Claude exited: the claude command was not found. Install Claude Code '
      + '(npm install -g @anthropic-ai/claude-code) and log in by running claude once in a terminal.');
  } finally {
    ui.close();
    await z.stop();
  }
});

test('status watcher: attention reasons, then a Claude that exits is "down"', async () => {
  const claude = makeStandin();
  const { z, ui } = await startReady(claude);
  try {
    claude.change({ waitingFor: 'dialog open' });
    assert.deepEqual(await ui.next((e) => e.type === 'attention', 15000), { on: true, reason: 'dialog open', type: 'attention' });
    claude.change({ waitingFor: null });
    assert.deepEqual(await ui.next((e) => e.type === 'attention', 15000), { on: true, reason: 'input', type: 'attention' });
    claude.change({ waitingFor: undefined });
    assert.deepEqual(await ui.next((e) => e.type === 'attention', 15000), { on: false, reason: null, type: 'attention' });

    const pid = starts(claude)[0].pid;
    claude.change({ exit: true });
    const down = await ui.next(state('down'), 15000);
    assert.equal(down.detail, 'Claude exited');
    await waitUntil(() => !alive(pid), 15000, 'the exited Claude to be gone');
  } finally {
    ui.close();
    await z.stop();
  }
});

test('a question in the terminal before the record counts as attention after the grace', async () => {
  const claude = makeStandin({ recordDelayMs: 6000, question: 'Do you trust the files in this folder?' });
  const z = await startZelvo({ standin: claude, config: {} });
  const ui = await z.connectUi();
  try {
    const t0 = Date.now();
    const attention = await ui.next((e) => e.type === 'attention' && e.on, 15000);
    assert.equal(attention.reason, 'a question in its terminal');
    assert.ok(Date.now() - t0 >= 3000, 'not before the grace');
    assert.deepEqual(await ui.next((e) => e.type === 'attention' && !e.on, 15000), { on: false, reason: null, type: 'attention' });
    await ui.next(state('ready'), 10000);
  } finally {
    ui.close();
    await z.stop();
  }
});

test('relaunch leaves exactly one Claude, and a key file without a token sends no auth line', async () => {
  const claude = makeStandin();
  const { z, ui } = await startReady(claude);
  try {
    const first = starts(claude)[0].pid;
    const pty = await connectPty(z);
    await pty.waitText('Claude Code stand-in');

    claude.change({ keyFileText: 'not json' });
    ui.send({ type: 'relaunch' });
    await ui.next(state('starting'), 15000);
    await ui.next(state('ready'), 20000);
    const all = starts(claude);
    assert.equal(all.length, 2);
    await waitUntil(() => !alive(first), 15000, 'the first Claude to be stopped');
    assert.ok(alive(all[1].pid));
    assert.ok(claude.log().some((e) => e.event === 'signal' && e.name === 'SIGHUP' && e.pid === first));
    // The open terminal page was ended, to reconnect to the new terminal.
    await waitUntil(() => pty.isClosed(), 15000, 'the /pty session to end');

    // The new Claude's first message may reach it a little after "ready".
    await waitUntil(() => claude.received().some((m) => m.pid === all[1].pid), 15000, 'a message to the new Claude');
    const second = claude.received().filter((m) => m.pid === all[1].pid);
    assert.equal(second.length, 1);
    assert.equal(second[0].verified, null);
    assert.equal(second[0].text.split('\n').length, 2, 'just the message line');
    assert.match(second[0].text, /^\{"from":/);

    // Restarts in a row: the stale ones start nothing, and one Claude is left.
    ui.send({ type: 'relaunch' });
    ui.send({ type: 'relaunch' });
    ui.send({ type: 'relaunch' });
    await ui.next(state('ready'), 30000);
    // The ones stopped on the way may take a moment to be gone; then one is left, and stays alone.
    const living = () => starts(claude).filter((e) => alive(e.pid));
    await waitUntil(() => living().length === 1, 15000, 'one living Claude').catch(() => {});
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(living().length, 1, JSON.stringify(starts(claude).map((e) => e.pid)));
  } finally {
    ui.close();
    await z.stop();
  }
});

test('pastes into a Claude that stopped reading cost only its own input: pages connect, SIGTERM quits', async () => {
  const claude = makeStandin();
  const { z, ui } = await startReady(claude);
  const pid = starts(claude)[0].pid;
  try {
    process.kill(pid, 'SIGSTOP');
    // More pages than the application has workers, each pasting more than a terminal buffers.
    const pages = [];
    for (let i = 0; i < Math.max(8, availableParallelism()); i++) pages.push(await connectPty(z));
    for (const page of pages) page.ws.send(Buffer.alloc(16 * 1024, 'x'));
    await waitUntil(() => pages.every((p) => p.ws.bufferedAmount === 0) && queuedBytes(z.port) === 0, 15000,
      'the application to read every paste');
    const another = await Promise.race([
      z.connectUi(),
      new Promise((_, reject) => setTimeout(() => reject(new Error('the server did not answer an upgrade')), 10000)),
    ]);
    await another.next((e) => e.type === 'replay', 10000);
    another.close();
    for (const page of pages) page.ws.close();
    ui.close();
    assert.deepEqual(await z.stop(), { code: 0, signal: null }, 'quit on SIGTERM');
  } finally {
    if (alive(pid)) process.kill(pid, 'SIGKILL');
    await z.stop();
  }
});

test('terminal input waits for a Claude that stopped reading: nothing is lost, and an after-call prompt that cannot be typed says so', async () => {
  const claude = makeStandin();
  const { z, ui } = await startReady(claude);
  const pid = starts(claude)[0].pid;
  const pasted = () => Buffer.concat(claude.log().filter((e) => e.event === 'input').map((e) => Buffer.from(e.bytes, 'base64')));
  try {
    const pty = await connectPty(z);
    await pty.waitText('Claude Code stand-in');
    // The after-call prompt waits for an idle Claude: stop it once its record says so, not
    // between its answer to the warm-up and the record that follows that answer.
    const record = join(z.home, '.claude', 'sessions', `${pid}.json`);
    await waitUntil(() => existsSync(record) && JSON.parse(readFileSync(record, 'utf8')).status === 'idle', 15000,
      'an idle record');
    process.kill(pid, 'SIGSTOP');
    // Exactly what the terminal's input holds (16 MiB), then a size change, which the session
    // makes only once everything before it is taken; the frames after it wait in the socket.
    const frames = [Buffer.alloc(6 << 20, 'a'), ...Array.from({ length: 12 }, (_, i) => Buffer.alloc(1 << 20, i < 10 ? 'b' : 'c'))];
    frames.slice(0, 11).forEach((frame) => pty.ws.send(frame));
    pty.ws.send(JSON.stringify({ type: 'resize', cols: 117, rows: 41 }));
    frames.slice(11).forEach((frame) => pty.ws.send(frame));
    const tty = readlinkSync(`/proc/${pid}/fd/0`);
    await waitUntil(() => spawnSync('stty', ['-F', tty, 'size'], { encoding: 'utf8' }).stdout.trim() === '41 117',
      60000, 'the size change after 16 MiB of input');

    const ext = new WebSocket(`ws://127.0.0.1:${z.port}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
    await new Promise((resolve, reject) => { ext.once('open', resolve); ext.once('error', reject); });
    ext.send(JSON.stringify({ type: 'status', inCall: true, captions: true }));
    await ui.next((e) => e.type === 'meet' && e.inCall);
    ext.send(JSON.stringify({ type: 'status', inCall: false, captions: false }));
    await z.waitForLog("[zelvo] could not type the after-call prompt into Claude's terminal: Claude took no input for 10 s\n", 40000);
    const error = await ui.next((e) => e.type === 'error');
    assert.equal(error.message, 'Zelvo could not type the after-call prompt into the Claude tab: Claude took no input for 10 s.');
    ext.close();

    process.kill(pid, 'SIGCONT');
    const all = Buffer.concat(frames);
    const until = Date.now() + 90000;
    while (pasted().length < all.length && Date.now() < until) await new Promise((r) => setTimeout(r, 500));
    await new Promise((r) => setTimeout(r, 1000));  // anything more would come now
    const got = pasted();
    assert.equal(got.length, all.length, 'every byte pasted, and no prompt');
    assert.ok(got.equals(all), 'in order');
    pty.ws.close();
  } finally {
    if (alive(pid)) process.kill(pid, 'SIGCONT');
    ui.close();
    await z.stop();
  }
});

test('/pty: scrollback first, then live output; keystrokes and size changes reach the terminal', async () => {
  const claude = makeStandin();
  const { z, ui } = await startReady(claude);
  try {
    const pty = await connectPty(z);
    await pty.waitText('Claude Code stand-in');
    assert.ok(pty.frames[0].binary);
    assert.ok(pty.frames[0].data.toString().startsWith('Claude Code stand-in'), 'the scrollback comes as one frame');

    pty.ws.send(Buffer.from('hello\r'));
    await claude.waitFor((e) => e.event === 'typed' && e.text === 'hello');
    await pty.waitText('hello');

    const sizes = [
      [{ type: 'resize', cols: 120, rows: 40 }, [120, 40]],
      [{ type: 'resize' }, [100, 30]],
      [{ type: 'resize', cols: 90, rows: 65536 + 33 }, [90, 33]],
      [{ type: 'resize', cols: -5, rows: 20 }, [100, 20]],
      [{ type: 'resize', cols: '80', rows: 80.0 + 0.5 }, [100, 30]],
    ];
    for (const [frame, [cols, rows]] of sizes) {
      pty.ws.send(JSON.stringify(frame));
      // Junk in between changes nothing and keeps the connection.
      pty.ws.send('not json');
      pty.ws.send(JSON.stringify({ type: 'other', cols: 1, rows: 1 }));
      await claude.waitFor((e) => e.event === 'resize' && e.cols === cols && e.rows === rows, 5000, `resize to ${cols}x${rows}`);
    }
    assert.ok(!pty.isClosed());

    // A second viewer gets the whole scrollback, once.
    const second = await connectPty(z);
    await second.waitText('hello');
    assert.equal(second.text().split('Claude Code stand-in').length, 2);
    pty.ws.close();
    second.ws.close();
  } finally {
    ui.close();
    await z.stop();
  }
});

test('exit stops Claude with a hang-up, and kills one that ignores it', async () => {
  for (const ignoreHup of [false, true]) {
    const claude = makeStandin({ ignoreHup });
    const { z, ui } = await startReady(claude);
    const { pid } = starts(claude)[0];
    const socket = `/tmp/cc-socks/${z.proc.pid}.sock`;
    assert.equal(statSync(socket).mode & 0o777, 0o600, 'owner-only messaging socket');
    ui.close();
    const t0 = Date.now();
    const result = await z.stop();
    const took = Date.now() - t0;
    assert.equal(result.code, 0);
    assert.ok(claude.log().some((e) => e.event === 'signal' && e.name === 'SIGHUP'));
    await waitUntil(() => !alive(pid), 15000, 'the stand-in to be gone');
    assert.ok(!existsSync(socket), 'the messaging socket file is removed');
    if (ignoreHup) assert.ok(took >= 1800 && took < 6000, `killed after about 2 s (${took} ms)`);
    else assert.ok(took < 1800, `ended by the hang-up (${took} ms)`);
  }
});
