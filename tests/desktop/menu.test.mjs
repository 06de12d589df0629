// The menu bar and pinning: "Always on Top" chosen in the real menu and the page's "pin"
// command keep the window manager's state, the check mark, ui-state.json and the pages in
// agreement, across a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { SHOTS, TITLE, findWindow, netWmState, screenshot, startDesktop, displayForFile, until, windowInfo, x } from '../lib/desktop.mjs';
import { tempDir } from '../lib/zelvo.mjs';

const HIGHLIGHT = [48, 140, 198];  // the style's colour of the selected menu row
const display = displayForFile();

// Opens the "Window" menu with the keyboard from the first menu title, as a user may: the
// popup opens with its first item, "Minimize", selected.
async function openWindowMenu(win, menuHeight) {
  const info = await windowInfo(display, win);
  await x(display, 'xdotool', ['windowactivate', '--sync', win]);
  // No --sync: it fails when the pointer is already there.
  await x(display, 'xdotool', ['mousemove', String(info.x + 12), String(info.y + Math.floor(menuHeight / 2)), 'click', '1']);
  await x(display, 'xdotool', ['key', '--delay', '150', 'Right', 'Right']);
  return info;
}

// Whether "Always on Top", the row below the selected "Minimize", shows its check mark:
// dark pixels in the indicator at the start of the row. An open menu redraws a mark that
// changes, so it is looked at until it shows what is expected or the wait runs out.
async function checkMarkShown(win, menuHeight, name, expected) {
  const info = await openWindowMenu(win, menuHeight);
  let shown;
  const settled = () => until(async () => {
    const shot = await screenshot(display, join(SHOTS, `${name}.png`));
    // The selected row is the first highlighted pixel run below the menu bar.
    for (let py = info.y + menuHeight + 1; py < info.y + 200; py++) {
      for (let px = info.x; px < info.x + 400; px++) {
        if (shot.at(px, py).every((v, i) => Math.abs(v - HIGHLIGHT[i]) < 4)) {
          let bottom = py;
          while (shot.at(px, bottom + 1).every((v, i) => Math.abs(v - HIGHLIGHT[i]) < 10)) bottom++;
          const top = bottom + 1, height = bottom - py + 1;
          let dark = 0;
          for (let y = top; y < top + height; y++) {
            for (let x0 = px; x0 < px + 30; x0++) {
              const [r, g, b] = shot.at(x0, y);
              if (r + g + b < 150) dark++;
            }
          }
          shown = dark > 5;
          return shown === expected;
        }
      }
    }
    return undefined;
  }, { what: `the open Window menu with the mark ${expected ? 'set' : 'clear'}` });
  try {
    await settled();
  } catch (e) {
    if (shown === undefined) throw e;  // the menu never showed; otherwise the mark is the answer
  }
  await x(display, 'xdotool', ['key', 'Escape', 'Escape']);
  return shown;
}

const above = async (win) => (await netWmState(display, win)).includes('_NET_WM_STATE_ABOVE');

test('"Always on Top" in the menu and the page\'s "pin" agree with the window, the check mark and ui-state.json', { timeout: 300000 }, async () => {
  const root = tempDir('zelvo-desktop-');
  const stateFile = join(root, 'data', 'ui-state.json');
  // The window manager's state and the file are changed one after the other, in no set order.
  const stateFileSays = (text) => until(() => { try { return readFileSync(stateFile, 'utf8') === text; } catch { return false; } },
    { what: `ui-state.json holding ${text}` });
  let z = await startDesktop(display, { root });
  try {
    let win = await findWindow(display, TITLE, z.pid);
    let page = await z.page();
    await page.loaded();
    const info = await windowInfo(display, win);
    // The menu bar sits above the page, which keeps its own size.
    assert.deepEqual(await page.eval('[innerWidth, innerHeight]'), [1200, 800]);
    const menuHeight = info.height - 800;
    assert.ok(menuHeight > 10 && menuHeight < 60, `menu bar of ${menuHeight} px`);
    assert.equal(await above(win), false);
    assert.equal(await checkMarkShown(win, menuHeight, 'menu-unpinned', false), false);

    // Through the real menu.
    await openWindowMenu(win, menuHeight);
    await x(display, 'xdotool', ['key', '--delay', '150', 'Down', 'Return']);
    await until(() => above(win), { what: 'always on top after the menu' });
    await stateFileSays('{"pinned":true}');
    assert.equal(await checkMarkShown(win, menuHeight, 'menu-pinned', true), true);

    // The page's command: the same operation.
    const pinFromPage = `new Promise((resolve, reject) => {
      const t = new URL(location.href).searchParams.get('t');
      const ws = new WebSocket('ws://' + location.host + '/ui?t=' + t);
      let seen = 0;
      ws.onmessage = (m) => {
        const e = JSON.parse(m.data);
        if (e.type === 'replay') ws.send(JSON.stringify({ type: 'pin' }));
        if (e.type === 'pin' && seen++ > 0) { ws.close(); resolve(e.on); }
      };
      ws.onerror = () => reject(new Error('no socket'));
    })`;
    assert.equal(await page.eval(pinFromPage), false);
    await until(async () => !(await above(win)), { what: 'not on top after the page' });
    await stateFileSays('{"pinned":false}');
    assert.equal(await checkMarkShown(win, menuHeight, 'page-unpinned', false), false);
    assert.equal(await page.eval(pinFromPage), true);
    await until(() => above(win), { what: 'always on top after the page' });
    await stateFileSays('{"pinned":true}');
    page.close();
    assert.equal((await z.stop()).code, 0);

    // The next start opens pinned, with the mark set.
    z = await startDesktop(display, { root });
    win = await findWindow(display, TITLE, z.pid);
    await until(() => above(win), { what: 'always on top after a restart' });
    assert.equal(await checkMarkShown(win, menuHeight, 'restart-pinned', true), true);
    page = await z.page();
    await page.loaded();
    assert.equal(await page.eval(pinFromPage), false);
    await until(async () => !(await above(win)), { what: 'not on top after the restart' });
    page.close();
  } finally {
    await z.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
