// The stand-in's own quick test: it must behave as the application relies on, or every
// test that uses it proves nothing.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import { LOGIN_SHELL, STANDIN_BIN, makeStandin, waitUntil } from '../lib/standin.mjs';
import { tempDir } from '../lib/zelvo.mjs';

const CLAUDE = join(STANDIN_BIN, 'claude');
const SESSION_ID = '0b6f3c2e-5d1a-4c8e-9f27-3a4b5c6d7e8f';

function env(claude, home) {
  return { PATH: process.env.PATH, HOME: home, ...claude.env };
}

test('flags are checked like the real tool checks them', () => {
  const claude = makeStandin();
  const home = tempDir('standin-home-');
  const cases = [
    [['--session-id', 'nope'], 'Error: Invalid session ID. Must be a valid UUID.'],
    [['--session-id', SESSION_ID, '--append-system-prompt-file', '/no/such/file'], 'Error: Append system prompt file not found: /no/such/file'],
    [['--model', 'gpt'], 'Error: unknown model: gpt'],
    [['--bogus'], "error: unknown option '--bogus'"],
  ];
  for (const [args, message] of cases) {
    const r = spawnSync(CLAUDE, args, { env: env(claude, home), encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, 1, args.join(' '));
    assert.equal(r.stderr.trim(), message);
  }
});

test('mcp list: the default text, a scripted listing, servers in the real shape and a failure', () => {
  const claude = makeStandin();
  const home = tempDir('standin-home-');
  let r = spawnSync(CLAUDE, ['mcp', 'list'], { env: env(claude, home), encoding: 'utf8' });
  assert.equal(r.status, 0);
  assert.equal(r.stdout, 'No MCP servers configured. Use `claude mcp add` to add a server.\n');
  claude.script({ mcpList: { stdout: 'Checking MCP server health…\n\nwiki: https://w/mcp - ✔ Connected\n' } });
  r = spawnSync(LOGIN_SHELL, ['-l', '-i', '-c', 'claude mcp list'], { env: env(claude, home), encoding: 'utf8' });
  assert.equal(r.status, 0);
  assert.match(r.stdout, /wiki: https:\/\/w\/mcp - ✔ Connected/);
  assert.deepEqual(claude.shellRuns().at(-1), ['-l', '-i', '-c', 'claude mcp list']);
  claude.script({ mcpList: { servers: [
    { name: 'docs', command: 'npx', args: ['-y', '@acme/docs-mcp'] },
    { name: 'remote', url: 'https://host/mcp', transport: 'HTTP', status: '\u26a0 Needs authentication' },
    { name: 'wiki', url: 'https://w/mcp' },
  ] } });
  r = spawnSync(CLAUDE, ['mcp', 'list'], { env: env(claude, home), encoding: 'utf8' });
  assert.equal(r.stdout, 'Checking MCP server health\u2026\n\ndocs: npx -y @acme/docs-mcp - \u2714 Connected\n' +
    'remote: https://host/mcp (HTTP) - \u26a0 Needs authentication\nwiki: https://w/mcp - \u2714 Connected\n');
  // What it lists depends on its folder: the trusted one checks commands, a server added in a
  // folder is listed there only.
  const workspace = tempDir('standin-workspace-');
  const elsewhere = tempDir('standin-elsewhere-');
  claude.script({ mcpList: { trusted: workspace, servers: [
    { name: 'docs', command: 'npx', args: ['-y', '@acme/docs-mcp'] },
    { name: 'here', url: 'https://here/mcp', folder: workspace },
    { name: 'wiki', url: 'https://w/mcp' },
  ] } });
  const listIn = (cwd) => spawnSync(CLAUDE, ['mcp', 'list'], { env: env(claude, home), encoding: 'utf8', cwd }).stdout;
  assert.equal(listIn(workspace), 'Checking MCP server health\u2026\n\ndocs: npx -y @acme/docs-mcp - \u2714 Connected\n' +
    'here: https://here/mcp - \u2714 Connected\nwiki: https://w/mcp - \u2714 Connected\n');
  assert.equal(listIn(elsewhere), 'Checking MCP server health\u2026\n\n' +
    'docs: npx -y @acme/docs-mcp - - Not checked (folder not trusted; run `claude` here)\nwiki: https://w/mcp - \u2714 Connected\n');
  claude.script({ mcpList: { servers: [] } });
  assert.equal(spawnSync(CLAUDE, ['mcp', 'list'], { env: env(claude, home), encoding: 'utf8' }).stdout,
    'No MCP servers configured. Use `claude mcp add` to add a server.\n');
  claude.script({ mcpList: { stdout: '', stderr: 'boom\n', code: 3 } });
  r = spawnSync(CLAUDE, ['mcp', 'list'], { env: env(claude, home), encoding: 'utf8' });
  assert.equal(r.status, 3);
  assert.equal(r.stderr, 'boom\n');
  assert.equal(claude.count((e) => e.event === 'mcp-list'), 7);
});

function listen(path) {
  const got = [];
  const server = createServer((c) => {
    let text = '';
    c.on('data', (d) => { text += d; });
    c.on('end', () => got.push(text));
  });
  return new Promise((resolve) => server.listen(path, () => resolve({ server, got })));
}

function deliver(path, text) {
  return new Promise((resolve, reject) => {
    const c = createConnection(path, () => c.end(text));
    c.on('error', reject);
    c.on('close', resolve);
  });
}

test('session: record, key file and socket; answers at the sender; /clear; waiting; hang-up', async () => {
  const claude = makeStandin({ answers: [{ delayMs: 300, replies: ['{"skip":true}', { raw: 'not json' }] }] });
  const home = tempDir('standin-home-');
  const workspace = join(home, 'ws');
  mkdirSync(workspace);
  writeFileSync(join(workspace, 'prompt.md'), 'prompt');
  const mine = join(home, 'peer.sock');
  const peer = await listen(mine);
  const proc = spawn(CLAUDE, ['--name', 'zelvo', '--session-id', SESSION_ID, '--model', 'sonnet', '--effort', 'low',
    '--append-system-prompt-file', join(workspace, 'prompt.md'), '--settings', '{}', '--disallowedTools', 'Bash',
    '--allowedTools', 'SendMessage'], { env: env(claude, home), cwd: workspace, stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  try {
    const sessions = join(home, '.claude/sessions');
    const recordPath = join(sessions, `${proc.pid}.json`);
    const record = () => JSON.parse(readFileSync(recordPath, 'utf8'));
    await waitUntil(() => existsSync(recordPath), 10000, 'the record');
    const r = record();
    assert.equal(r.pid, proc.pid);
    assert.equal(r.sessionId, SESSION_ID);
    assert.equal(r.status, 'idle');
    assert.equal(r.messagingSocketPath, `/tmp/cc-socks/${proc.pid}.sock`);
    assert.equal(statSync(r.messagingSocketPath).mode & 0o777, 0o600);
    const keyName = readdirSync(sessions).find((f) => f.endsWith('.key'));
    assert.match(keyName, new RegExp(`^${proc.pid}\\.[0-9a-f]{64}\\.key$`));
    const token = JSON.parse(readFileSync(join(sessions, keyName), 'utf8')).peerToken;
    assert.match(token, /^[0-9a-f]{32}$/);

    const line = JSON.stringify({ from: `uds:${mine}`, message: { content: 'hi', role: 'user' }, msgV: 1, msg_id: 'x', priority: 'next', type: 'user' });
    await deliver(r.messagingSocketPath, `{"token":"${token}","type":"auth"}\n${line}\n`);
    await waitUntil(() => record().status === 'busy', 2000, 'busy while answering');
    await waitUntil(() => peer.got.length === 2, 15000, 'two answers');
    const answer = JSON.parse(peer.got[0]);
    assert.equal(answer.type, 'user');
    assert.equal(answer.from, `uds:${r.messagingSocketPath}`);
    assert.equal(answer.message.content, `<cross-session-message from="uds:${r.messagingSocketPath}" from-name="claude" from-mode="prompting">\n{"skip":true}\n</cross-session-message>`);
    assert.equal(peer.got[1], 'not json\n');
    await waitUntil(() => record().status === 'idle', 2000, 'idle again');

    await deliver(r.messagingSocketPath, `{"token":"wrong","type":"auth"}\n${line}\n`);
    const received = await claude.waitFor((e) => e.event === 'received' && e.index === 1);
    assert.equal(received.verified, false);
    assert.equal(claude.log().find((e) => e.event === 'received').verified, true);

    proc.stdin.write('/clear\r');
    await waitUntil(() => record().sessionId !== SESSION_ID, 15000, 'a new session id');
    assert.ok(record().sessionSince > 0);
    assert.equal(record().pid, proc.pid);

    claude.change({ waitingFor: 'dialog open' });
    await waitUntil(() => record().status === 'waiting' && record().waitingFor === 'dialog open', 2000, 'waiting');

    proc.kill('SIGHUP');
    assert.equal((await exited).code, 129);
    assert.ok(!existsSync(recordPath));
    assert.ok(!existsSync(r.messagingSocketPath));
    assert.ok(!existsSync(join(sessions, keyName)));
  } finally {
    proc.kill('SIGKILL');
    peer.server.close();
  }
});

test('a question that waits for Enter: no record until it is answered in the terminal', async () => {
  const claude = makeStandin({ question: 'Do you trust the files in this folder?', untilEnter: true });
  const home = tempDir('standin-home-');
  const proc = spawn(CLAUDE, ['--session-id', SESSION_ID], { env: env(claude, home), cwd: home, stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((r) => proc.on('exit', r));
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  try {
    const recordPath = join(home, '.claude/sessions', `${proc.pid}.json`);
    await waitUntil(() => out.includes('Do you trust the files in this folder?'), 10000, 'the question');
    proc.stdin.write('\x1b[B');
    await claude.waitFor((e) => e.event === 'input');
    assert.equal(existsSync(recordPath), false, 'an arrow key does not answer');
    proc.stdin.write('\r');
    await claude.waitFor((e) => e.event === 'answered-question');
    await waitUntil(() => existsSync(recordPath), 15000, 'the record');
  } finally {
    proc.kill('SIGKILL');
    await exited;
    rmSync(home, { recursive: true, force: true });
    rmSync(claude.dir, { recursive: true, force: true });
  }
});
