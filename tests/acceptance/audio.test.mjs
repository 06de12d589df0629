// The audio caption source from outside: a fake "listen" beside a build with the audio switch
// on, cued by the test over a socket; and the shipped build, where no helper ever starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, linkSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { HEADLESS, SOURCE_DIR, startZelvo, tempDir } from '../lib/zelvo.mjs';

const HEADLESS_AUDIO = process.env.ZELVO_HEADLESS_AUDIO;
const FAKE_LISTEN = join(SOURCE_DIR, 'tests/fixtures/listen/listen');

// Every start of the fake helper is one connection: its arguments, its process id, the lines
// the application wrote to its standard input, and a way to cue it.
class Helpers {
  constructor(path) {
    this.path = path;
    this.runs = [];
    this.waiters = [];
    this.server = createServer((socket) => this.accept(socket));
  }
  listen() { return new Promise((resolve) => this.server.listen(this.path, resolve)); }
  close() {
    for (const run of this.runs) run.socket.destroy();
    return new Promise((resolve) => this.server.close(resolve));
  }
  accept(socket) {
    const run = { socket, at: Date.now(), stdin: [], waiters: [], hello: null };
    run.send = (cue) => socket.write(JSON.stringify(cue) + '\n');
    run.nextLine = (timeoutMs = 15000) => waitFor(run.waiters, () => run.stdin.shift(), timeoutMs, 'a line on the helper\'s input');
    run.ended = new Promise((resolve) => socket.on('close', resolve));
    socket.on('error', () => {});
    createInterface({ input: socket }).on('line', (text) => {
      const message = JSON.parse(text);
      if (message.hello) {
        run.hello = message.hello;
        this.runs.push(run);
        for (const w of [...this.waiters]) w();
      }
      if ('stdin' in message) run.stdin.push(message.stdin);
      if (message.ack) run.acked = true;
      if (message.child) run.child = message.child;
      if (message.filled) run.filled = message.filled;
      if (message.term) run.termed = true;
      for (const w of [...run.waiters]) w();
    });
  }
  // The run with this number (from 1), once it has started.
  run(n, timeoutMs = 10000) {
    return waitFor(this.waiters, () => this.runs[n - 1], timeoutMs, `helper run ${n}`);
  }
}

function waitFor(waiters, take, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const value = take();
      if (value === undefined) return;
      waiters.splice(waiters.indexOf(check), 1);
      clearTimeout(timer);
      resolve(value);
    };
    const timer = setTimeout(() => {
      waiters.splice(waiters.indexOf(check), 1);
      reject(new Error(`no ${what} within ${timeoutMs} ms`));
    }, timeoutMs);
    waiters.push(check);
    check();
  });
}

// A copy of the given build in a folder of its own, so "listen" beside it is ours.
async function withAudio({ binary = HEADLESS_AUDIO, listen = true, audioJson } = {}, body) {
  const dir = tempDir('zelvo-audio-');
  const exe = join(dir, 'zelvo-headless');
  try { linkSync(binary, exe); } catch { copyFileSync(binary, exe); chmodSync(exe, 0o755); }
  const installListen = () => { copyFileSync(FAKE_LISTEN, join(dir, 'listen')); chmodSync(join(dir, 'listen'), 0o755); };
  if (listen) installListen();
  const helpers = new Helpers(join(dir, 'helpers.sock'));
  await helpers.listen();
  const dataDir = join(dir, 'data');
  if (audioJson) {
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, 'audio.json'), JSON.stringify(audioJson));
  }
  let z;
  try {
    z = await startZelvo({ binary: exe, dataDir, env: { FAKE_LISTEN_SOCKET: helpers.path } });
    const ui = await z.connectUi();
    await body({ z, ui, helpers, dir, installListen });
  } finally {
    if (z) await z.stop();
    await helpers.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

const audio = (match = () => true) => (e) => e.type === 'audio' && match(e);
const count = (text, pattern) => text.split(pattern).length - 1;

test('a running helper drives the audio status, captions and call status, and gets the commands', async () => {
  await withAudio({ audioJson: { language: 'fr-FR', languages: ['fr-FR', 'de-DE'] } }, async ({ z, ui, helpers }) => {
    const first = await helpers.run(1);
    assert.deepEqual(first.hello.argv, ['--locale', 'fr-FR']);
    assert.deepEqual(await ui.next(audio()), {
      type: 'audio', mode: 'extension', state: 'starting', locale: '', language: 'fr-FR',
      languages: ['fr-FR', 'de-DE'], mic: 'undetermined', capture: 'unknown', detail: '',
    });

    // Unknown or malformed reports, and a model status other than downloading, change nothing.
    for (const line of ['not json', '{"type":7}', '{"type":"other"}', '[1]', '{"type":"model","status":"verifying"}'])
      first.send({ stdout: line });
    first.send({ stdout: '{"type":"model","status":"downloading"}\r' });
    assert.equal((await ui.next(audio())).state, 'downloading');
    first.send({ stdout: JSON.stringify({ type: 'perm', mic: 'granted', capture: 5 }) });
    assert.deepEqual(await ui.next(audio()), {
      type: 'audio', mode: 'extension', state: 'downloading', locale: '', language: 'fr-FR',
      languages: ['fr-FR', 'de-DE'], mic: 'granted', capture: '', detail: '',
    });
    first.send({ stdout: JSON.stringify({ type: 'ready', locale: 'fr-FR' }) });
    const ready = await ui.next(audio());
    assert.equal(ready.state, 'ready');
    assert.equal(ready.locale, 'fr-FR');
    first.send({ stdout: JSON.stringify({ type: 'error', detail: 'mic busy' }) });
    assert.equal((await ui.next(audio())).detail, 'mic busy');
    await z.waitForLog('[zelvo] audio helper error: mic busy\n');
    first.send({ stderr: 'model loaded\r' });
    await z.waitForLog('[zelvo] model loaded\n');

    // Captions reach the caption handler as an extension's do.
    first.send({ stdout: JSON.stringify({ type: 'partial', speaker: 'You', text: '  half a thought ' }) });
    assert.deepEqual(await ui.next((e) => e.type === 'caption'), { type: 'caption', speaker: 'Me', text: 'half a thought', partial: true });
    first.send({ stdout: JSON.stringify({ type: 'final', speaker: 'Ana', text: '[music]' }) });
    first.send({ stdout: JSON.stringify({ type: 'final', speaker: 'Ana', text: 'Is the export ready?', revised: true, spokenAt: Date.now() }) });
    const final = await ui.next((e) => e.type === 'caption');
    assert.equal(final.text, 'Is the export ready?');
    assert.equal(final.partial, false);
    assert.equal(final.revised, true);

    // Its call status, with the meeting application it names.
    first.send({ stdout: JSON.stringify({ type: 'status', inCall: true, captions: false, app: 'Zoom' }) });
    assert.deepEqual(await ui.next((e) => e.type === 'meet'), { type: 'meet', inCall: true, captions: true, app: 'Zoom' });

    // Commands: a check before any request sends nothing; the request and later checks do.
    ui.send({ type: 'check-permissions' });
    ui.send({ type: 'request-permissions' });
    assert.equal(await first.nextLine(), '{"type":"permissions"}');
    ui.send({ type: 'check-permissions' });
    assert.equal(await first.nextLine(), '{"type":"check"}');
    ui.send({ type: 'language', language: 'ja-JP' });
    assert.equal(await first.nextLine(), '{"locale":"ja-JP","type":"locale"}');
    assert.equal((await ui.next(audio())).language, 'ja-JP');
    ui.send({ type: 'language', language: 'xx-XX' });
    ui.send({ type: 'check-permissions' });
    assert.equal(await first.nextLine(), '{"type":"check"}', 'an unsupported language sends nothing');

    // The end of a run ends the call it followed; the next run is asked for permissions first
    // and starts in the language chosen since.
    first.send({ exit: 3 });
    assert.deepEqual(await ui.next((e) => e.type === 'meet'), { type: 'meet', inCall: false, captions: false, app: null });
    assert.equal((await ui.next((e) => e.type === 'callEnded')).afterCall, false);
    assert.equal((await ui.next(audio())).state, 'starting');
    await z.waitForLog('[zelvo] audio helper exited (exit code 3)\n');
    const second = await helpers.run(2);
    assert.deepEqual(second.hello.argv, ['--locale', 'ja-JP']);
    assert.equal(await second.nextLine(), '{"type":"permissions"}');
    // A string "true" is not in a call.
    second.send({ stdout: JSON.stringify({ type: 'status', inCall: 'true', app: 7 }) });
    assert.deepEqual(await ui.next((e) => e.type === 'meet'), { type: 'meet', inCall: false, captions: true, app: null });

    // Quitting: SIGTERM, and neither an "exited" line nor a restart.
    const { code } = await z.stop();
    assert.equal(code, 0);
    await second.ended;
    assert.equal(count(z.stderr(), 'audio helper exited'), 1);
    assert.equal(helpers.runs.length, 2);
  });
});

test('quick failures restart after 2 s and 4 s, then give up; restart-audio starts the count again', async () => {
  await withAudio({}, async ({ z, ui, helpers }) => {
    const exitAtOnce = (run) => run.send({ exit: 1 });
    exitAtOnce(await helpers.run(1));
    // The second run fails on a line that never ends: it is killed, and the failure logged.
    const second = await helpers.run(2, 10000);
    second.send({ stdout: 'x'.repeat(1_200_000) });
    await z.waitForLog('[zelvo] audio helper: a line longer than 1 MiB\n');
    await second.ended;
    exitAtOnce(await helpers.run(3, 10000));
    const failed = await ui.next(audio((e) => e.state === 'failed'), 10000);
    assert.equal(failed.state, 'failed');
    const [t1, t2, t3] = helpers.runs.map((r) => r.at);
    assert.ok(t2 - t1 >= 1900, `the first restart waits 2 s (took ${t2 - t1} ms)`);
    assert.ok(t3 - t2 >= 3900, `the second waits 4 s (took ${t3 - t2} ms)`);
    assert.equal(count(z.stderr(), 'audio helper exited (exit code 1)'), 2);
    assert.equal(count(z.stderr(), 'audio helper exited'), 2, 'a killed run logs its failure, not an exit');

    // Given up for good, until the page asks: then three more quick runs before "failed".
    ui.send({ type: 'restart-audio' });
    const restarted = await ui.next(audio());
    assert.equal(restarted.state, 'starting');
    for (const n of [4, 5, 6]) exitAtOnce(await helpers.run(n, 10000));
    await ui.next(audio((e) => e.state === 'failed'), 10000);
    assert.equal(helpers.runs.length, 6);
  });
});

// Gone, or a zombie waiting for whoever adopted it.
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

test('a helper whose standard error cannot be read is ended and restarted as a crash', async () => {
  await withAudio({}, async ({ z, helpers }) => {
    const cases = [
      // A progress bar that redraws with a carriage return and never ends its line.
      { cue: { stderrRaw: 'loading model 42%\r'.repeat(70000) }, log: 'a line longer than 1 MiB' },
      { cue: { stderrHex: '6361666ee90a' }, log: 'a line that is not valid UTF-8' },  // "caf\xe9" in Latin-1
    ];
    for (const [i, { cue, log }] of cases.entries()) {
      const run = await helpers.run(i + 1, 15000);
      run.send(cue);
      await z.waitForLog(`[zelvo] audio helper: ${log}\n`);
      await run.ended;
      assert.ok(!running(run.hello.pid), 'the helper was ended');
    }
    await helpers.run(cases.length + 1, 15000);
  });
});

test('a helper that exits while its child keeps its outputs open is reaped, its group ended, and restarted', async () => {
  await withAudio({}, async ({ z, ui, helpers }) => {
    const first = await helpers.run(1);
    first.send({ stdout: JSON.stringify({ type: 'ready', locale: 'en-US' }) });
    await ui.next(audio((e) => e.state === 'ready'));
    first.send({ child: true });
    const child = await waitFor(first.waiters, () => first.child, 15000, 'the helper\'s child');
    // The line written just before the exit is still read.
    first.send({ stdout: JSON.stringify({ type: 'error', detail: 'last words' }), exit: 0 });
    await ui.next(audio((e) => e.detail === 'last words'));
    await z.waitForLog('[zelvo] audio helper exited (exit code 0)\n');
    assert.equal((await ui.next(audio((e) => e.state !== 'ready'))).state, 'starting');
    await helpers.run(2, 15000);
    assert.ok(!running(child), 'the child went with the helper');
  });
});

test('a helper that does not read its input gets at most one request and one check waiting, each within a time limit', async () => {
  await withAudio({}, async ({ z, ui, helpers }) => {
    const run = await helpers.run(1);
    run.send({ stopReading: true });
    await waitFor(run.waiters, () => run.filled, 15000, 'a full input');
    for (let i = 0; i < 300; i++) {
      ui.send({ type: 'request-permissions' });
      ui.send({ type: 'check-permissions' });
    }
    // Past the limit the line is dropped, and said so.
    await z.waitForLog(/\[zelvo\] audio helper: not reading its input; dropped \{"type":"(permissions|check)"\}\n/, 30000);
    run.send({ readAgain: true });
    ui.send({ type: 'language', language: 'de-DE' });
    const commands = [];
    for (;;) {
      const line = await run.nextLine();
      if (line.startsWith('#')) continue;  // what the helper filled its own input with
      commands.push(line);
      if (line === '{"locale":"de-DE","type":"locale"}') break;
    }
    const times = (line) => commands.filter((c) => c === line).length;
    assert.ok(times('{"type":"permissions"}') <= 2, commands.join('\n'));
    assert.ok(times('{"type":"check"}') <= 2, commands.join('\n'));
    // And the input works as before.
    ui.send({ type: 'check-permissions' });
    assert.equal(await run.nextLine(), '{"type":"check"}');
  });
});

test('a missing helper fails three times; a permission request waits for the helper restart-audio starts', async () => {
  await withAudio({ listen: false }, async ({ z, ui, helpers, dir, installListen }) => {
    // The page may have connected after the first attempt: it sees "starting" until "failed".
    const states = [];
    for (;;) {
      const e = await ui.next(audio(), 10000);
      states.push(e.state);
      if (e.state === 'failed') break;
    }
    assert.ok(states.length >= 3 && states.slice(0, -1).every((s) => s === 'starting'), String(states));
    const line = `[zelvo] audio helper: can't start ${join(dir, 'listen')}: No such file or directory\n`;
    assert.equal(count(z.stderr(), line), 3);

    ui.send({ type: 'request-permissions' });
    installListen();
    ui.send({ type: 'restart-audio' });
    const run = await helpers.run(1);
    assert.deepEqual(run.hello.argv, ['--locale', 'en-US']);
    assert.equal(await run.nextLine(), '{"type":"permissions"}');
  });
});

test('"unsupported" hands the captions to the extension for good', async () => {
  await withAudio({}, async ({ z, ui, helpers }) => {
    const run = await helpers.run(1);
    run.send({ stdout: JSON.stringify({ type: 'status', inCall: true }) });
    await ui.next((e) => e.type === 'meet' && e.inCall);
    run.send({ stdout: JSON.stringify({ type: 'error', detail: 'unsupported' }) });
    run.send({ exit: 0 });
    await z.waitForLog('audio helper: transcription unsupported here; using the extension\n', 10000);
    const log = z.stderr();
    const order = ['audio helper error: unsupported', 'audio helper exited (exit code 0)',
      'audio helper: transcription unsupported here; using the extension'].map((l) => log.indexOf(`[zelvo] ${l}\n`));
    assert.ok(order.every((i, k) => i >= 0 && (k === 0 || i > order[k - 1])), log);
    // One event for the error, one for the switch to the extension.
    await ui.next(audio((e) => e.detail === 'unsupported'));
    assert.equal((await ui.next(audio((e) => e.detail === 'unsupported'))).mode, 'extension');
    // No restart follows, and the call it reported is left as it is.
    await sleep(3000);
    assert.equal(helpers.runs.length, 1);
    assert.ok(!ui.events.some((e) => e.type === 'meet' && !e.inCall));
    assert.ok(!ui.events.some((e) => e.type === 'audio' && e.state === 'starting' && e.detail === 'unsupported'));
  });
});

// Whether a TCP connection to the port is refused, or taken.
function tryConnect(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve('taken'); });
    socket.on('error', (e) => resolve(e.code));
  });
}

test('quitting kills a helper that ignores SIGTERM, and meanwhile carries out no command and takes no connection', async () => {
  await withAudio({ audioJson: { language: 'fr-FR', languages: ['fr-FR', 'de-DE'] } }, async ({ z, ui, helpers }) => {
    const run = await helpers.run(1);
    run.send({ ignoreTerm: true });
    await waitFor(run.waiters, () => run.acked || undefined, 15000, 'the helper\'s ack');
    const audioJson = readFileSync(join(z.dataDir, 'audio.json'), 'utf8');
    const started = Date.now();
    const stopped = z.stop();
    await waitFor(run.waiters, () => run.termed || undefined, 15000, 'SIGTERM at the helper');
    // The helper's grace: the page is still connected, the process still runs.
    ui.send({ type: 'language', language: 'de-DE' });
    assert.equal(await tryConnect(z.port), 'ECONNREFUSED');
    const { code } = await stopped;
    assert.equal(code, 0);
    assert.ok(Date.now() - started >= 1500, 'it had its grace');
    await run.ended;
    assert.throws(() => process.kill(run.hello.pid, 0), { code: 'ESRCH' });
    assert.ok(!z.stderr().includes('audio helper exited'));
    assert.deepEqual(run.stdin.filter((line) => line.includes('locale')), [], 'the language went to the helper');
    assert.ok(!ui.events.some((e) => e.type === 'audio' && e.language === 'de-DE'), 'the language was published');
    assert.equal(readFileSync(join(z.dataDir, 'audio.json'), 'utf8'), audioJson);
  });
});

test('with the switch off no helper starts, and the page gets the initial audio event', async () => {
  await withAudio({ binary: HEADLESS }, async ({ ui, helpers }) => {
    assert.deepEqual(await ui.next(audio()), {
      type: 'audio', mode: 'extension', state: 'starting', locale: '', language: 'en-US',
      languages: ['en-US'], mic: 'undetermined', capture: 'unknown', detail: '',
    });
    ui.send({ type: 'restart-audio' });
    ui.send({ type: 'request-permissions' });
    await sleep(2000);
    assert.equal(helpers.runs.length, 0);
    assert.equal(ui.events.filter((e) => e.type === 'audio').length, 0);
  });
});
