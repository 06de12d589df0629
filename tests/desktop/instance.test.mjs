// One copy per user without ZELVO_PORT, the port-in-use dialog, and the window's state
// kept across starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  SHOTS, TITLE, activeWindow, findWindow, netWmState, screenshot, startDesktop, displayForFile, until,
  windowExists, windowInfo, x,
} from '../lib/desktop.mjs';
import { freePort, tempDir } from '../lib/zelvo.mjs';

const display = displayForFile();

async function exitedWithin(z, ms) {
  const result = await Promise.race([z.exited, sleep(ms).then(() => null)]);
  if (!result) z.proc.kill('SIGKILL');
  return result;
}

async function portTaken(port) {
  const probe = createServer();
  return new Promise((resolve) => {
    probe.once('error', () => resolve(true));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(false)));
  });
}

test('without ZELVO_PORT a second launch brings the first window back and ends', { timeout: 300000 }, async (t) => {
  if (await portTaken(7777)) return t.skip('port 7777 is taken by another program');
  const root = tempDir('zelvo-desktop-');
  const first = await startDesktop(display, { root, port: null });
  try {
    const win = await findWindow(display, TITLE, first.pid);
    await first.page().then((p) => p.close());
    await x(display, 'xdotool', ['windowminimize', '--sync', win]);
    await until(async () => (await windowInfo(display, win)).mapState === 'IsUnMapped', { what: 'the minimized window' });

    const second = await startDesktop(display, { root, port: null });
    assert.deepEqual(await exitedWithin(second, 30000), { code: 0, signal: null });
    await until(async () => (await windowInfo(display, win)).mapState === 'IsViewable', { what: 'the window shown again' });
    await until(async () => (await activeWindow(display)) === win, { what: 'the window focused' });
    assert.ok(!(await netWmState(display, win)).includes('HIDDEN'));
    assert.ok(first.running());
    assert.ok(!second.stderr().includes('UI: '), 'the second launch never reached its set-up');
  } finally {
    await first.stop();
  }
});

test('with ZELVO_PORT set, copies on different ports run side by side', { timeout: 300000 }, async () => {
  const root = tempDir('zelvo-desktop-');
  const a = await startDesktop(display, { root });
  const b = await startDesktop(display, { root, dataDir: join(root, 'data-b') });
  try {
    await findWindow(display, TITLE, a.pid);
    await findWindow(display, TITLE, b.pid);
    assert.ok(a.running() && b.running());
  } finally {
    await Promise.all([a.stop(), b.stop()]);
  }
});

for (const [how, close] of [
  ['its OK button', (win) => x(display, 'xdotool', ['key', '--window', win, 'Return'])],
  ['the window manager', async (win) => {
    await x(display, 'xdotool', ['windowactivate', '--sync', win]);
    await x(display, 'xdotool', ['key', '--clearmodifiers', 'alt+F4']);
  }],
]) {
  test(`a taken port shows "Zelvo can't start" and, closed by ${how}, exits with code 1`, { timeout: 300000 }, async () => {
    const blocker = createServer();
    const port = await freePort();
    await new Promise((r) => blocker.listen(port, '127.0.0.1', r));
    const z = await startDesktop(display, { port });
    try {
      // Each action looks the dialog up afresh: X may hand a new window the id of one that
      // has just gone, and the tools can catch the old one.
      const onDialog = (what, act) => until(async () => {
        if (!z.running()) return true;
        await act(await findWindow(display, "Zelvo can't start", z.pid, 2000));
        return true;
      }, { timeoutMs: 60000, what });
      await onDialog('the dialog', (dialog) => x(display, 'xdotool', ['windowactivate', '--sync', dialog]));
      await sleep(300);
      await screenshot(display, join(SHOTS, 'port-in-use.png'));
      assert.ok(z.stderr().includes(
        `dialog: Zelvo can't start: Port ${port} is already in use (Address already in use).\\n\\n` +
        'Is another copy of Zelvo (or the older "Corvan" app) still running? Quit it and open Zelvo again.'));
      assert.equal(await windowExists(display, TITLE, z.pid), false, 'no main window');
      // A file there may be left by an older process that had the same id, but not a new one.
      const socket = `/tmp/cc-socks/${z.pid}.sock`;
      assert.ok(!existsSync(socket) || statSync(socket).mtimeMs < z.startedAt, 'no messaging socket');
      assert.ok(!existsSync(z.dataDir), 'no data folder');

      await onDialog('closing the dialog', close);
      assert.deepEqual(await exitedWithin(z, 30000), { code: 1, signal: null });
    } catch (e) {
      e.message += `\nzelvo's standard error:\n${z.stderr()}`;
      throw e;
    } finally {
      await z.stop();
      blocker.close();
    }
  });
}

function savedState(z) {
  return JSON.parse(readFileSync(join(z.configDir, '.window-state.json'), 'utf8')).main;
}

test("the window's size, position and maximized state come back at the next start", { timeout: 300000 }, async () => {
  const root = tempDir('zelvo-desktop-');
  const first = await startDesktop(display, { root });
  let win = await findWindow(display, TITLE, first.pid);
  await x(display, 'xdotool', ['windowmove', '--sync', win, '150', '120']);
  await x(display, 'xdotool', ['windowsize', '--sync', win, '900', '600']);
  // The page's new width says the application took the size, and so the move before it.
  const page = await first.page();
  await until(async () => (await page.eval('innerWidth')) === 900, { what: 'the new size in the application' });
  page.close();
  const moved = await windowInfo(display, win);
  assert.equal((await first.stop()).code, 0);
  const saved = savedState(first);
  assert.deepEqual(saved, { ...saved, width: 900, height: 600, maximized: false, visible: true, decorated: true, fullscreen: false });
  assert.deepEqual(Object.keys(saved), ['width', 'height', 'x', 'y', 'maximized', 'visible', 'decorated', 'fullscreen']);

  const second = await startDesktop(display, { root });
  win = await findWindow(display, TITLE, second.pid);
  await until(async () => (await windowInfo(display, win)).mapState === 'IsViewable', { what: 'the window' });
  const restored = await windowInfo(display, win);
  assert.deepEqual([restored.width, restored.height], [900, 600]);
  assert.ok(Math.abs(restored.x - moved.x) <= 2 && Math.abs(restored.y - moved.y) <= 2,
    `at ${restored.x},${restored.y}, was at ${moved.x},${moved.y}`);
  assert.equal((await second.stop()).code, 0);

  // Saved maximized: it opens maximized, and keeps its normal size for later.
  writeFileSync(join(second.configDir, '.window-state.json'), JSON.stringify({ main: { ...savedState(second), maximized: true } }));
  const third = await startDesktop(display, { root });
  win = await findWindow(display, TITLE, third.pid);
  await until(async () => (await netWmState(display, win)).includes('_NET_WM_STATE_MAXIMIZED_HORZ'), { what: 'a maximized window' });
  assert.equal((await third.stop()).code, 0);
  assert.deepEqual(savedState(third), { ...savedState(second), maximized: true });
});

test('a window state file that is broken, or a position off every screen, gives a usable window', { timeout: 300000 }, async () => {
  for (const [content, expected] of [
    ['{not json', [1200, 800]],
    [JSON.stringify({ main: { width: '900', height: 600 } }), [1200, 800]],
    [JSON.stringify({ main: { width: 300, height: 200, x: 20000, y: 20000, maximized: false, visible: true, decorated: true, fullscreen: false } }), [640, 420]],
  ]) {
    const root = tempDir('zelvo-desktop-');
    const configDir = join(root, 'home', '.config', 'com.zelvo.desktop');
    mkdirSync(configDir, { recursive: true });
    writeFileSync(join(configDir, '.window-state.json'), content);
    const z = await startDesktop(display, { root });
    try {
      const win = await findWindow(display, TITLE, z.pid);
      await until(async () => (await windowInfo(display, win)).mapState === 'IsViewable', { what: 'the window' });
      const info = await windowInfo(display, win);
      // The page's own size: the window's menu bar comes on top of it.
      const page = await z.page();
      await page.loaded();
      assert.deepEqual(await page.eval('[innerWidth, innerHeight]'), expected, content);
      page.close();
      assert.ok(info.x >= 0 && info.y >= 0 && info.x < display.width && info.y < display.height, `on screen: ${content}`);
    } finally {
      await z.stop();
    }
  }
});

test('ui-state.json with "pinned": true opens the window always on top', { timeout: 300000 }, async () => {
  const root = tempDir('zelvo-desktop-');
  mkdirSync(join(root, 'data'), { recursive: true });
  writeFileSync(join(root, 'data', 'ui-state.json'), '{"pinned":true}');
  const z = await startDesktop(display, { root });
  try {
    const win = await findWindow(display, TITLE, z.pid);
    await until(async () => (await netWmState(display, win)).includes('_NET_WM_STATE_ABOVE'), { what: 'always on top' });
  } finally {
    await z.stop();
  }
});

test('a start that cannot open its window says why and leaves no lock or socket behind', { timeout: 60000 }, async () => {
  const cases = [
    ['no display', { DISPLAY: undefined },
      /can't open a window: no display found \(DISPLAY is not set\)\. .*see "Running without a display" in README\.md\./],
  ];
  if (process.getuid() === 0) {
    cases.push(['root without the sandbox switch', { QTWEBENGINE_DISABLE_SANDBOX: undefined },
      /can't start as root: .*QTWEBENGINE_DISABLE_SANDBOX=1/]);
  }
  for (const [what, env, message] of cases) {
    const z = await startDesktop(display, { port: null, env });
    assert.deepEqual(await exitedWithin(z, 30000), { code: 1, signal: null }, what);
    assert.match(z.stderr(), message, what);
    assert.ok(!z.stderr().includes('Reinstalling'), what);
    assert.ok(!existsSync(join(z.configDir, 'instance.lock')), `${what}: no single-instance lock`);
    assert.ok(!existsSync(`/tmp/cc-socks/${z.pid}.sock`), `${what}: no messaging socket`);
  }
});
