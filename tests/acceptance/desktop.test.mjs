// The desktop's own operations from outside: the extension folder, the browsers found on
// PATH and the default one, the extensions page, and the page's "pin" command.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, unlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SOURCE_DIR, startZelvo, tempDir } from '../lib/zelvo.mjs';
import { until } from '../lib/desktop.mjs';
import { makeStandin } from '../lib/standin.mjs';

const FILES = ['manifest.json', 'background.js', 'content.js', 'icons/icon-16.png', 'icons/icon-32.png', 'icons/icon-48.png', 'icons/icon-128.png'];
const OLD = new Date('2001-02-03T04:05:06Z');

// A folder of stand-in commands. Each browser records its arguments ("<count>|<first>")
// in <name>.calls; `xdg-settings` prints the given desktop file name.
function fakeCommands({ browsers = [], broken = [], defaultBrowser } = {}) {
  const dir = tempDir('zelvo-path-');
  const script = (name, body) => {
    writeFileSync(join(dir, name), `#!/bin/sh\n${body}\n`);
    chmodSync(join(dir, name), 0o755);
  };
  for (const name of browsers) script(name, `printf '%s|%s\\n' "$#" "$1" >> '${join(dir, name)}.calls'`);
  // Found on PATH, but its interpreter does not exist: starting it fails.
  for (const name of broken) {
    writeFileSync(join(dir, name), '#!/nonexistent/interpreter\n');
    chmodSync(join(dir, name), 0o755);
  }
  if (defaultBrowser) script('xdg-settings', `[ "$*" = 'get default-web-browser' ] && echo '${defaultBrowser}'`);
  return {
    dir,
    calls: (name) => (existsSync(join(dir, `${name}.calls`)) ? readFileSync(join(dir, `${name}.calls`), 'utf8').split('\n').filter(Boolean) : []),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

const ownFiles = (folder) => readdirSync(folder, { recursive: true }).filter((f) => statSync(join(folder, f)).isFile()).sort();

test('the seven extension files are written as built, and only what differs is rewritten', async () => {
  const root = tempDir();
  const dataDir = join(root, 'data');
  const folder = join(dataDir, 'Zelvo');
  const start = () => startZelvo({ dataDir, home: join(root, 'home') });
  try {
    let z = await start();
    let ui = await z.connectUi();
    const event = await ui.next((e) => e.type === 'extension');
    assert.equal(event.dir, folder);
    ui.close();
    await z.stop();
    assert.deepEqual(ownFiles(folder), [...FILES].sort(), 'the seven files and nothing else');
    for (const f of FILES) assert.deepEqual(readFileSync(join(folder, f)), readFileSync(join(SOURCE_DIR, 'extension', f)), f);

    for (const f of FILES) utimesSync(join(folder, f), OLD, OLD);
    writeFileSync(join(folder, 'content.js'), 'changed');
    unlinkSync(join(folder, 'background.js'));
    rmSync(join(folder, 'icons'), { recursive: true });
    z = await start();
    ui = await z.connectUi();
    await ui.next((e) => e.type === 'extension');
    ui.close();
    await z.stop();
    for (const f of FILES) {
      assert.deepEqual(readFileSync(join(folder, f)), readFileSync(join(SOURCE_DIR, 'extension', f)), f);
      const rewritten = statSync(join(folder, f)).mtimeMs !== OLD.getTime();
      assert.equal(rewritten, f !== 'manifest.json', `${f} rewritten: ${rewritten}`);
    }
    assert.deepEqual(ownFiles(folder), [...FILES].sort());
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('a folder that cannot be written is logged once, and the event still comes', async () => {
  const root = tempDir();
  const dataDir = join(root, 'data');
  const folder = join(dataDir, 'Zelvo');
  try {
    mkdirSync(dataDir);
    writeFileSync(folder, 'a file where the folder should be');
    const z = await startZelvo({ dataDir });
    const ui = await z.connectUi();
    assert.equal((await ui.next((e) => e.type === 'extension')).dir, folder);
    ui.close();
    await z.stop();
    assert.equal(z.stderr().match(/\[zelvo\] can't write the extension: /g)?.length, 1, z.stderr());
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('installed browsers are listed in table order, the default one preferred', async () => {
  for (const [browsers, defaultBrowser, expected, preferred] of [
    [['vivaldi-stable', 'chromium-browser', 'brave'], 'vivaldi-stable.desktop', ['brave', 'vivaldi', 'chromium'], 'vivaldi'],
    [['chromium', 'google-chrome-stable'], 'chromium.desktop', ['chrome', 'chromium'], 'chromium'],
    [['microsoft-edge', 'brave-browser'], 'firefox.desktop', ['brave', 'edge'], 'brave'],
    [['microsoft-edge-stable'], 'google-chrome.desktop', ['edge'], 'edge'],  // default not installed
    [['vivaldi'], undefined, ['vivaldi'], 'vivaldi'],  // no xdg-settings
    [[], 'chromium.desktop', [], null],
  ]) {
    const tools = fakeCommands({ browsers, defaultBrowser });
    const z = await startZelvo({ env: { PATH: tools.dir } });
    try {
      const ui = await z.connectUi();
      const event = await ui.next((e) => e.type === 'extension');
      const names = { chrome: 'Google Chrome', brave: 'Brave Browser', edge: 'Microsoft Edge', vivaldi: 'Vivaldi', chromium: 'Chromium' };
      const pages = { chrome: 'chrome://extensions', brave: 'brave://extensions', edge: 'edge://extensions', vivaldi: 'vivaldi://extensions', chromium: 'chrome://extensions' };
      assert.deepEqual(event.browsers, expected.map((id) => ({ id, name: names[id], page: pages[id] })), browsers.join());
      assert.equal(event.preferred, preferred, browsers.join());
      assert.deepEqual(Object.keys(event), ['browsers', 'dir', 'preferred', 'type']);
      ui.close();
    } finally {
      await z.stop();
      tools.remove();
    }
  }
});

test('"open-extensions" starts the browser with its page; failures come back as "error"', async () => {
  const tools = fakeCommands({ browsers: ['google-chrome', 'chromium-browser', 'vivaldi-stable'], broken: ['brave'] });
  const z = await startZelvo({ env: { PATH: tools.dir } });
  try {
    const ui = await z.connectUi();
    for (const browser of ['chromium', 'chrome', 'vivaldi']) ui.send({ type: 'open-extensions', browser });
    const error = async (command) => {
      ui.send(command);
      return (await ui.next((e) => e.type === 'error')).message;
    };
    assert.equal(await error({ type: 'open-extensions', browser: 'safari' }), 'unknown browser safari');
    assert.equal(await error({ type: 'open-extensions', browser: 'Chrome' }), 'unknown browser Chrome');
    assert.equal(await error({ type: 'open-extensions', browser: 7 }), 'unknown browser ');
    assert.equal(await error({ type: 'open-extensions' }), 'unknown browser ');
    assert.equal(await error({ type: 'open-extensions', browser: 'brave' }), "Couldn't start Brave Browser: No such file or directory");
    assert.equal(await error({ type: 'open-extensions', browser: 'arc' }), 'Arc is not installed');
    // The browsers run on their own: wait until each has recorded its start.
    for (const [name, page] of [['chromium-browser', 'chrome://extensions'], ['google-chrome', 'chrome://extensions'], ['vivaldi-stable', 'vivaldi://extensions']]) {
      await until(() => tools.calls(name).length > 0, { what: name });
      assert.deepEqual(tools.calls(name), [`1|${page}`], name);
    }
    ui.close();
  } finally {
    await z.stop();
    tools.remove();
  }
});

test('"pin" flips the pinned state, writes ui-state.json and tells every page; a restart keeps it', async () => {
  const root = tempDir();
  const dataDir = join(root, 'data');
  try {
    let z = await startZelvo({ dataDir });
    const a = await z.connectUi();
    const b = await z.connectUi();
    await a.next((e) => e.type === 'pin' && e.on === false);
    for (const on of [true, false, true]) {
      a.send({ type: 'pin' });
      assert.deepEqual(await a.next((e) => e.type === 'pin'), { type: 'pin', on });
      assert.equal(readFileSync(join(dataDir, 'ui-state.json'), 'utf8'), `{"pinned":${on}}`);
    }
    const seen = [];
    for (let i = 0; i < 4; i++) seen.push((await b.next((e) => e.type === 'pin')).on);
    assert.deepEqual(seen, [false, true, false, true], 'the other page saw every change');
    a.close();
    b.close();
    await z.stop();

    z = await startZelvo({ dataDir });
    const c = await z.connectUi();
    assert.deepEqual(await c.next((e) => e.type === 'pin'), { type: 'pin', on: true });
    c.close();
    await z.stop();
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('the data folder is private: made 0700 with its parents, state files 0600, an open one closed once', async () => {
  const previous = process.umask(0o022);  // the usual mask, which leaves new files readable by all
  const root = tempDir();
  const home = join(root, 'home');
  const data = join(home, '.local/share/com.zelvo.desktop');
  const mode = (path) => statSync(path).mode & 0o777;
  const claude = makeStandin();
  try {
    mkdirSync(home, { mode: 0o755 });
    // The default folders: the data folder with the parents it needs, and ~/Zelvo.
    let z = await startZelvo({ home, env: { ZELVO_DATA_DIR: undefined, XDG_DATA_HOME: undefined }, standin: claude });
    const ui = await z.connectUi();
    await ui.next((e) => e.type === 'extension');
    const saved = await fetch(`http://127.0.0.1:${z.port}/api/config`, {
      method: 'POST', headers: { 'x-zelvo': z.token, 'content-type': 'application/json' },
      body: JSON.stringify({ context: 'Sales at a small firm' }),
    });
    assert.equal(saved.status, 200);
    ui.send({ type: 'pin' });
    await ui.next((e) => e.type === 'pin' && e.on);
    await until(() => existsSync(join(data, 'workspace/assistant-prompt.md')), { what: 'the prompt file' });
    ui.close();
    await z.stop();
    for (const folder of ['.local', '.local/share', '.local/share/com.zelvo.desktop', '.local/share/com.zelvo.desktop/workspace', 'Zelvo', 'Zelvo/icons'])
      assert.equal(mode(join(home, folder)).toString(8), '700', folder);
    assert.equal(mode(home).toString(8), '755', 'a folder it did not make is left as it was');
    for (const file of ['config.json', 'ui-state.json', 'workspace/assistant-prompt.md'])
      assert.equal(mode(join(data, file)).toString(8), '600', file);
    assert.equal(mode(join(home, 'Zelvo/manifest.json')).toString(8), '600');
    assert.ok(!z.stderr().includes('open to other users'), z.stderr());

    // A data folder that others can read is closed to them, and said so once.
    const open = join(root, 'open-data');
    mkdirSync(open, { mode: 0o755 });
    chmodSync(open, 0o755);
    writeFileSync(join(open, 'audio.json'), '{}\n', { mode: 0o644 });
    const line = `[zelvo] the data folder ${open} was open to other users (mode 0755); made it private to you\n`;
    for (const times of [1, 0]) {
      z = await startZelvo({ dataDir: open, standin: claude });
      await z.stop();
      assert.equal(mode(open).toString(8), '700');
      assert.equal(z.stderr().split(line).length - 1, times, z.stderr());
    }
  } finally {
    process.umask(previous);
    rmSync(root, { recursive: true, force: true });
  }
});
