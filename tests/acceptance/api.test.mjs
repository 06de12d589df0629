// The settings and connectors API over HTTP: access, refusal order, reply shapes, restarts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import WebSocket from 'ws';
import { SOURCE_DIR, startZelvo, tempDir } from '../lib/zelvo.mjs';
import { extensionIdFromManifest } from '../../scripts/extension-id.mjs';
import { makeStandin } from '../lib/standin.mjs';

const EXTENSION_ID = extensionIdFromManifest(join(SOURCE_DIR, 'extension/manifest.json'));

async function call(z, path, { method = 'GET', token = z.token, type, body } = {}) {
  const headers = {};
  if (token !== null) headers['x-zelvo'] = token;
  if (type) headers['content-type'] = type;
  const res = await fetch(`http://127.0.0.1:${z.port}${path}`, { method, headers, body });
  return { status: res.status, type: res.headers.get('content-type'), text: await res.text() };
}

test('GET /api/config wants the token and answers the default record before any setup', async () => {
  const z = await startZelvo();
  try {
    assert.deepEqual(await call(z, '/api/config', { token: null }), { status: 403, type: null, text: '' });
    assert.equal((await call(z, '/api/config', { token: 'f'.repeat(32) })).status, 403);
    const res = await call(z, '/api/config');
    assert.equal(res.status, 200);
    assert.equal(res.type, 'application/json');
    const value = JSON.parse(res.text);
    assert.deepEqual(Object.keys(value), ['context', 'connectors', 'docsSites', 'model', 'effort', 'afterCallEnabled', 'afterCallPrompt']);
    assert.match(value.afterCallPrompt, /^The call just ended\. Draft a short follow-up email/);
    assert.equal(res.text, JSON.stringify(value));  // compact
  } finally {
    await z.stop();
  }
});

test('POST /api/config refuses in order: type, size, JSON, then the token', async () => {
  const z = await startZelvo();
  try {
    const plain = await call(z, '/api/config', { method: 'POST', type: 'text/plain', body: '{}' });
    assert.deepEqual(plain, { status: 415, type: 'text/plain; charset=utf-8', text: 'Expected request with `Content-Type: application/json`' });
    const big = await call(z, '/api/config', { method: 'POST', token: null, type: 'application/json', body: ' '.repeat(2 * 1024 * 1024 + 1) });
    assert.equal(big.status, 413);
    assert.match(big.text, /^Failed to buffer the request body: /);
    const bad = await call(z, '/api/config', { method: 'POST', token: null, type: 'application/json', body: 'nope' });
    assert.equal(bad.status, 400);
    assert.match(bad.text, /^Failed to parse the request body as JSON: \S/);
    const noToken = await call(z, '/api/config', { method: 'POST', token: null, type: 'application/json; charset=utf-8', body: '{}' });
    assert.deepEqual(noToken, { status: 403, type: null, text: '' });
    assert.equal(existsSync(join(z.dataDir, 'config.json')), false);
  } finally {
    await z.stop();
  }
});

test('a first save stores the defaults and starts Claude; the same save again restarts nothing', async () => {
  const z = await startZelvo();
  try {
    const first = await call(z, '/api/config', { method: 'POST', type: 'application/json', body: '{}' });
    assert.deepEqual(first, { status: 200, type: 'application/json', text: '{"ok":true,"restarted":true}' });
    const stored = readFileSync(join(z.dataDir, 'config.json'), 'utf8');
    assert.ok(stored.startsWith('{\n  "context": "",\n  "connectors": [],'), stored);
    assert.ok(stored.endsWith('}\n'));
    await z.waitForLog('[zelvo] config saved\n');

    const body = JSON.stringify({ ...JSON.parse(stored), afterCallPrompt: 'Summarise   the call.', afterCallEnabled: false });
    const again = await call(z, '/api/config', { method: 'POST', type: 'application/json', body });
    assert.equal(again.text, '{"ok":true,"restarted":false}');
    await z.waitForLog('[zelvo] config saved (no restart needed)\n');
    assert.equal(JSON.parse((await call(z, '/api/config')).text).afterCallPrompt, 'Summarise the call.');
  } finally {
    await z.stop();
  }
});

test('a save that changes the model restarts Claude, and is refused during a call', async () => {
  const claude = makeStandin({ answer: { replies: ['{"skip":true}'] } });
  const z = await startZelvo({ standin: claude, config: {}, env: { ZELVO_WARMUP: 'off' } });
  try {
    const ui = await z.connectUi();
    await ui.next((e) => e.type === 'state' && e.state === 'ready', 20000);
    const before = readFileSync(join(z.dataDir, 'config.json'), 'utf8');
    const post = (body) => call(z, '/api/config', { method: 'POST', type: 'application/json', body: JSON.stringify(body) });

    const ext = new WebSocket(`ws://127.0.0.1:${z.port}/ext`, { origin: `chrome-extension://${EXTENSION_ID}` });
    await new Promise((resolve, reject) => { ext.once('open', resolve); ext.once('error', reject); });
    ext.send(JSON.stringify({ type: 'status', inCall: true, captions: true }));
    await ui.next((e) => e.type === 'meet' && e.inCall);

    const refused = await post({ model: 'opus' });
    assert.deepEqual(refused, { status: 500, type: 'application/json', text: '{"error":"you\'re in a call, and this change restarts Claude. Save it after the call."}' });
    assert.equal(readFileSync(join(z.dataDir, 'config.json'), 'utf8'), before);
    // Only the after-call fields: saved at once, also during the call.
    assert.equal((await post({ afterCallEnabled: false })).text, '{"ok":true,"restarted":false}');

    ext.send(JSON.stringify({ type: 'status', inCall: false, captions: false }));
    await ui.next((e) => e.type === 'callEnded');
    assert.equal((await post({ model: 'opus' })).text, '{"ok":true,"restarted":true}');
    const restarted = await claude.waitFor((e) => e.event === 'start' && e.argv.includes('opus'), 20000);
    assert.ok(restarted);
    assert.equal(JSON.parse((await call(z, '/api/config')).text).model, 'opus');
    ext.close();
  } finally {
    await z.stop();
  }
});

test('a save refuses names, lists and control characters that Claude could never be given: 400 naming the field', async () => {
  const claude = makeStandin();
  const z = await startZelvo({ standin: claude, env: { ZELVO_WARMUP: 'off' } });
  try {
    const post = (body) => call(z, '/api/config', { method: 'POST', type: 'application/json', body: JSON.stringify(body) });
    const names = (count) => Array.from({ length: count }, (_, i) => `connector-${String(i).padStart(4, '0')}`);
    const refused = [
      [{ connectors: ['x'.repeat(100000)] }, /^a connector name is longer than 200 characters: x{40}… \(99960 more characters\)$/],
      [{ docsSites: [`${'d'.repeat(300)}.example.com`] }, /^a documentation site is longer than 200 characters: d{40}…/],
      // 7 tools for each name: 900 of them take some 176 KB, past the 128 KiB one argument may hold here.
      [{ connectors: names(900) }, /^Claude's command line would take \d+ bytes, more than the \d+ the system allows; use fewer connectors or shorter names$/],
      // Written as escapes, they would reach the prompt file and the terminal as raw bytes.
      [{ context: 'Sales\u0000team' }, /^the context holds a control character \(U\+0000\); only tab and line feed may be used$/],
      [{ context: 'Sales\r\u001b[2J' }, /^the context holds a control character \(U\+000D\)/],
      [{ connectors: ['docs', 'wi\u0000ki'] }, /^a connector name holds a control character \(U\+0000\)/],
      [{ docsSites: ['docs\u0000.example.com'] }, /^a documentation site holds a control character \(U\+0000\)/],
      [{ afterCallPrompt: 'Draft it\u0000' }, /^the after-call prompt holds a control character \(U\+0000\)/],
      [{ afterCallPrompt: 'Draft \u007f it \u0085' }, /^the after-call prompt holds a control character \(U\+007F\)/],
      [{ context: 'Sales \u009b2J' }, /^the context holds a control character \(U\+009B\)/],
    ];
    for (const [body, reason] of refused) {
      const res = await post(body);
      assert.equal(res.status, 400, res.text.slice(0, 200));
      assert.match(JSON.parse(res.text).error, reason);
    }
    assert.equal(existsSync(join(z.dataDir, 'config.json')), false, 'nothing was saved');
    assert.doesNotMatch(z.stderr(), /config saved/);
    // 600 of them (some 118 KB) fit, and Claude starts with every tool.
    assert.equal((await post({ connectors: names(600), context: 'Sales\tteam\nEMEA' })).text, '{"ok":true,"restarted":true}');
    const start = await claude.waitFor((e) => e.event === 'start', 20000);
    assert.equal(start.argv.at(-1).split(',').length, 4 + 7 * 600);
  } finally {
    await z.stop();
  }
});

test('GET /api/connectors lists the connected ones, cached until fresh=1', async () => {
  const servers = [
    { name: 'acme-wiki', command: 'python3', args: ['/opt/mcp/wiki.py', '--root', '/srv/wiki'] },
    { name: 'tools', command: '/path/to/server', args: ['--flag'], status: '\u2718 Failed to connect \u2014 ENOENT: no such file' },
    { name: 'remote', url: 'https://host/mcp', transport: 'HTTP' },
    { name: 'local', url: 'http://127.0.0.1:9/mcp', transport: 'HTTP', status: '\u2718 Failed to connect \u2014 ECONNREFUSED: connect ECONNREFUSED 127.0.0.1:9' },
    { name: 'events', url: 'https://host/sse', transport: 'SSE' },
    { name: 'crm', url: 'https://crm.example/mcp', transport: 'HTTP', status: '\u26a0 Needs authentication' },
    { name: 'docs', command: 'npx', args: ['-y', '@acme/docs-mcp'] },
    { name: 'notes', command: '"/opt/My Tools/notes"', args: ['--vault', 'work'] },
    { name: 'old', command: 'old-server', status: 'Disconnected' },
    { name: 'fs', command: 'fs-server' },
    { name: 'wiki', url: 'https://wiki.example/mcp' },
    { name: 'untrusted', command: 'cmd', status: '- Not checked (folder not trusted; run `claude` here)' },
  ];
  const claude = makeStandin({ mcpList: { servers } });
  const z = await startZelvo({ standin: claude });
  try {
    assert.equal((await call(z, '/api/connectors', { token: null })).status, 403);
    const first = await call(z, '/api/connectors');
    const connected = '["acme-wiki","remote","events","docs","notes","fs","wiki"]';
    assert.deepEqual(first, { status: 200, type: 'application/json', text: connected });
    claude.change({ mcpList: { servers: [{ name: 'tickets', command: 'npx', args: ['tickets-mcp'] }] } });
    for (const query of ['', '?fresh=true', '?fresh=1&x=1']) {
      assert.equal((await call(z, `/api/connectors${query}`)).text, connected, query);
    }
    assert.equal((await call(z, '/api/connectors?fresh=1')).text, '["tickets"]');
    claude.change({ mcpList: { stderr: 'not logged in\n', code: 1 } });
    assert.deepEqual(await call(z, '/api/connectors?fresh=1'),
      { status: 500, type: 'application/json', text: '{"error":"`claude mcp list` failed: not logged in"}' });
    assert.equal((await call(z, '/api/connectors')).text, '["tickets"]');
  } finally {
    await z.stop();
  }
});

test('the listing runs where Claude Code runs: the workspace, made for it, not the folder the application started in', async () => {
  const root = tempDir('api-listing-');
  const dataDir = join(root, 'data');
  const workspace = join(dataDir, 'workspace');
  // Commands are checked only in the trusted workspace; "scratch" was added in another folder.
  const claude = makeStandin({ mcpList: { trusted: workspace, servers: [
    { name: 'acme-wiki', command: 'python3', args: ['/opt/mcp/wiki.py', '--root', '/srv/wiki'] },
    { name: 'remote', url: 'https://host/mcp', transport: 'HTTP' },
    { name: 'hdr', command: 'npx', args: ['-y', 'mcp-remote', 'https://host/mcp', '--header', 'X-Api-Key:', 'abc123'] },
    { name: 'here', command: 'here-server', folder: workspace },
    { name: 'scratch', command: 'scratch-server', folder: root },
  ] } });
  const z = await startZelvo({ standin: claude, dataDir, cwd: root });
  try {
    const ui = await z.connectUi();
    assert.deepEqual(await call(z, '/api/connectors?fresh=1'),
      { status: 200, type: 'application/json', text: '["acme-wiki","remote","hdr","here"]' });
    assert.deepEqual(await ui.next((e) => e.type === 'connectors' && e.untrusted === 0), { type: 'connectors', untrusted: 0 });
    // Before Claude is trusted there, its commands are counted for the page, not listed.
    claude.change({ mcpList: { ...claude.current.mcpList, trusted: root } });
    assert.equal((await call(z, '/api/connectors?fresh=1')).text, '["remote"]');
    assert.deepEqual(await ui.next((e) => e.type === 'connectors' && e.untrusted > 0), { type: 'connectors', untrusted: 3 });
    assert.equal(claude.log().filter((e) => e.event === 'mcp-list').every((e) => e.cwd === workspace), true);
    ui.close();
  } finally {
    await z.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('a save that cannot be written names config.json in its reply and its log line, and keeps the stored settings', async () => {
  const z = await startZelvo({ config: { context: 'Sales' } });
  try {
    const file = join(z.dataDir, 'config.json');
    rmSync(file);
    mkdirSync(file);  // nothing can be renamed over a folder
    const res = await call(z, '/api/config', { method: 'POST', type: 'application/json', body: '{"context":"Support"}' });
    assert.deepEqual(res, { status: 500, type: 'application/json', text: JSON.stringify({ error: `Zelvo couldn't save ${file}: Is a directory` }) });
    await z.waitForLog(`[zelvo] can't save ${file}: Is a directory\n`);
    assert.doesNotMatch(z.stderr(), /config saved/);
    assert.equal(JSON.parse((await call(z, '/api/config')).text).context, 'Sales');
  } finally {
    await z.stop();
  }
});
