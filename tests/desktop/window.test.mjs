// The desktop window: the served page in it, its title and sizes, the web view's rules,
// the page's storage across restarts, and the exit handler on every way of quitting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  SHOTS, TITLE, activeWindow, fakeTools, findWindow, screenshot, startDesktop, displayForFile, until, windowInfo, x,
} from '../lib/desktop.mjs';
import { SOURCE_DIR, connectUi } from '../lib/zelvo.mjs';

const display = displayForFile();

// The first piece of visible text on the page and where it is drawn, in page pixels.
const FIRST_TEXT_BOX = `(() => {
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (!n.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const r = range.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) return { text: n.textContent.trim(), x: r.x, y: r.y, width: r.width, height: r.height };
  }
  return null;
})()`;

test('the window shows the served page, with its title, inner size and minimum size', { timeout: 300000 }, async () => {
  const z = await startDesktop(display);
  try {
    const win = await findWindow(display, TITLE, z.pid);
    const page = await z.page();
    await page.loaded();

    // The page address carries the token; the page is the one the local server serves.
    const url = new URL(page.target.url);
    assert.equal(url.origin, `http://127.0.0.1:${z.port}`);
    assert.equal(url.searchParams.get('app'), '1');
    const token = url.searchParams.get('t');
    assert.match(token, /^[0-9a-f]{32}$/);
    const served = await (await fetch(`http://127.0.0.1:${z.port}/?app=1&t=${token}`)).text();
    // Every element the served page names by id is in the window's document.
    const ids = [...served.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);
    assert.ok(ids.length > 0, 'the served page names its elements');
    assert.deepEqual(await page.eval(`${JSON.stringify(ids)}.filter((id) => !document.getElementById(id))`), []);

    // The page has its inner size below the window's menu bar.
    const info = await windowInfo(display, win);
    assert.deepEqual(await page.eval('[innerWidth, innerHeight]'), [1200, 800]);
    const menuHeight = info.height - 800;
    assert.ok(menuHeight > 10 && menuHeight < 60, `a menu bar of ${menuHeight} px`);
    assert.deepEqual([info.width, info.mapState], [1200, 'IsViewable']);
    const hints = await x(display, 'xprop', ['-id', win, 'WM_NORMAL_HINTS']);
    assert.match(hints, new RegExp(`minimum size: 640 by ${420 + menuHeight}`));

    // The page's text is drawn where the page says it is: glyph pixels that stand out from
    // the ground they are drawn on, whatever the colours.
    const box = await page.eval(FIRST_TEXT_BOX);
    assert.ok(box, 'the page shows some text');
    // The compositor draws the frame a little after the load event: look until it has.
    await until(async () => {
      const shot = await screenshot(display, join(SHOTS, 'main-window.png'));
      const levels = [];
      for (let py = Math.floor(box.y); py < box.y + box.height; py++) {
        for (let px = Math.floor(box.x); px < box.x + box.width; px++) {
          const [r, g, b] = shot.at(info.x + px, info.y + menuHeight + py);
          levels.push(Math.round((r + g + b) / 3));
        }
      }
      const counts = new Map();
      for (const l of levels) counts.set(l, (counts.get(l) ?? 0) + 1);
      const ground = [...counts].sort((a, b) => b[1] - a[1])[0][0];
      const glyphs = levels.filter((l) => Math.abs(l - ground) > 80).length;
      if (glyphs > 10 && glyphs < levels.length / 2) return true;
      throw new Error(`text "${box.text}" is not drawn (${glyphs} of ${levels.length} pixels)`);
    }, { what: 'the text drawn on the screen' });

    // The shipped executable takes captions from the browser extension: it writes the
    // extension's folder and says so, and never starts the audio helper.
    const ui = await connectUi({ port: z.port, token });
    try {
      const extension = await ui.next((e) => e.type === 'extension');
      assert.equal(extension.dir, join(z.dataDir, 'Zelvo'));
      assert.equal(readFileSync(join(extension.dir, 'manifest.json'), 'utf8'), readFileSync(join(SOURCE_DIR, 'extension/manifest.json'), 'utf8'));
      const audio = await ui.next((e) => e.type === 'audio');
      assert.equal(audio.mode, 'extension');
    } finally {
      ui.close();
    }
    assert.doesNotMatch(z.stderr(), /audio helper/);

    assert.match(z.stderr(), new RegExp(`^\\[zelvo\\] UI: http://127\\.0\\.0\\.1:${z.port}/$`, 'm'));
    assert.ok(!z.stderr().includes(token), 'the token is never logged');
    page.close();
  } finally {
    await z.stop();
  }
});

test('the web view keeps the main frame on the local page and hands web links to the system', { timeout: 300000 }, async () => {
  const tools = fakeTools(['xdg-open']);
  const z = await startDesktop(display, { path: `${tools.dir}:${process.env.PATH}` });
  try {
    const page = await z.page();
    await page.loaded();
    const home = page.target.url;
    const token = new URL(home).searchParams.get('t');

    await page.eval(`(() => {
      const a = document.createElement('a');
      a.href = 'https://docs.example.com/guide?x=1';
      document.body.append(a);
      a.click();
    })()`);
    await page.eval(`void window.open('https://example.org/new-window')`);
    await page.eval(`(() => { const a = document.createElement('a'); a.href = 'file:///etc/passwd'; document.body.append(a); a.click(); })()`);
    await until(() => tools.calls('xdg-open').length >= 2, { what: 'the system opener' });
    await sleep(1000);  // time for a third call, which must not come
    assert.deepEqual(tools.calls('xdg-open').sort(), ['https://docs.example.com/guide?x=1', 'https://example.org/new-window']);
    assert.equal(await page.eval('location.href'), home);

    // Clipboard writes are allowed for the page.
    assert.equal(await page.eval(`navigator.clipboard.writeText('zelvo clip').then(() => 'written', (e) => String(e))`), 'written');

    // Console output never reaches standard error with the token in it.
    await page.eval(`console.error('failed at ' + location.href); console.log(location.href); setTimeout(() => { throw new Error(location.href); })`);
    await until(() => /page: .*failed at/.test(z.stderr()), { what: 'the console error in the log' });
    await until(() => /page: Uncaught Error: /.test(z.stderr()), { what: 'the thrown error in the log' });
    assert.ok(!z.stderr().includes(token), 'the token is never logged');
    page.close();
  } finally {
    await z.stop();
    rmSync(tools.dir, { recursive: true, force: true });
  }
});

test("the page's browser storage survives a restart", { timeout: 300000 }, async () => {
  const first = await startDesktop(display);
  let page = await first.page();
  await page.loaded();
  await page.eval(`localStorage.setItem('panelW', '321')`);
  // The web engine hands the item to its storage and writes it out a few seconds later; a quit
  // before it has reached the engine's process is the engine's own race, not what is tested here.
  const storage = join(first.dataDir, 'webview', 'Local Storage', 'leveldb');
  await until(() => readdirSync(storage).some((f) => readFileSync(join(storage, f)).includes('panelW')),
    { timeoutMs: 60000, what: `the item in ${storage}` });
  page.close();
  assert.deepEqual(await first.stop(), { code: 0, signal: null }, `its log:\n${first.stderr()}`);

  const again = await startDesktop(display, { root: first.root, port: first.port });
  try {
    page = await again.page();
    await page.loaded();
    assert.equal(await page.eval(`localStorage.getItem('panelW')`), '321', `its log:\n${again.stderr()}`);
    assert.ok(existsSync(join(first.dataDir, 'webview')), 'the storage lives in the data folder');
    page.close();
  } finally {
    await again.stop();
  }
});

// Each way of quitting resolves with what it saw as it asked, for the failure's message.
for (const [how, quit] of [
  ['SIGTERM', (z) => z.proc.kill('SIGTERM')],
  ['SIGINT', (z) => z.proc.kill('SIGINT')],
  ['closing the window', async (z, win) => {
    await x(display, 'xdotool', ['windowactivate', '--sync', win]);
    const active = await activeWindow(display).catch((e) => e.message);
    await x(display, 'xdotool', ['key', '--clearmodifiers', 'alt+F4']);
    return `the key went with ${active} active; `;
  }],
]) {
  test(`quitting by ${how} runs the exit handler and ends with code 0`, { timeout: 300000 }, async () => {
    const z = await startDesktop(display);
    const win = await findWindow(display, TITLE, z.pid);
    const socket = `/tmp/cc-socks/${z.pid}.sock`;
    await until(() => existsSync(socket), { what: 'the messaging socket' });
    const asked = (await quit(z, win)) ?? '';
    // An unreferenced timer: the file need not wait it out once the process has ended.
    const result = await Promise.race([z.exited, sleep(30000, 'still running', { ref: false })]);
    let seen = '';
    if (result === 'still running') {
      // Which side lost it: the window manager (the window still there) or the window (the close
      // request in the log, or not).
      const mapped = await windowInfo(display, win).then((w) => w.mapState, () => 'gone');
      const active = await x(display, 'xprop', ['-root', '_NET_ACTIVE_WINDOW']).catch((e) => e.message);
      const reached = /^\[zelvo\] window: close requested/m.test(z.stderr()) ? 'the window had the close request' : 'no close request reached the window';
      seen = `${asked}after 30 s the window ${win} is ${mapped} and ${reached}; the root window says ${active.trim()}; the window manager ${display.wmState()}\n`;
      z.proc.kill('SIGKILL');
    }
    assert.deepEqual(result, { code: 0, signal: null }, `${seen}its log:\n${z.stderr()}`);
    assert.ok(!existsSync(socket), 'the messaging socket file is gone');
    assert.ok(existsSync(join(z.configDir, '.window-state.json')), 'the window state is saved');
  });
}
