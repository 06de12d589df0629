// The page's terminal with the stand-in Claude Code: keystrokes as binary UTF-8 frames, sizes,
// a reconnect to a restarted Claude, and links printed in the terminal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { startZelvo } from '../lib/zelvo.mjs';
import { makeStandin, waitUntil } from '../lib/standin.mjs';
import { launchBrowser, openPage, isOnline, until, HOSTILE, injected, skipExtensionStep } from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withClaude(script, fn) {
  const claude = makeStandin(script);
  const zelvo = await startZelvo({ standin: claude, config: {}, env: { ZELVO_WARMUP: 'off' } });
  try {
    await fn(zelvo, claude);
  } finally {
    await zelvo.stop();
    rmSync(claude.dir, { recursive: true, force: true });
  }
}

// Opens the page, connected and past the extension step.
async function openTerminal(zelvo, options) {
  const page = await openPage(browser.context, zelvo, options);
  await isOnline(page);
  await skipExtensionStep(page);
  return page;
}

// The terminal's rows as the user sees them.
const screen = (page) => page.evaluate(() => [...document.querySelectorAll('#term .xterm-rows > div')]
  .map((row) => row.textContent.replace(/\u00a0/g, ' ').trimEnd()).join('\n').trimEnd());

const resizes = (page) => page.pty.filter((p) => typeof p === 'string').map((p) => JSON.parse(p));

test('keystrokes reach Claude as the exact UTF-8 bytes, one binary frame each; the size follows the box', () => withClaude({}, async (zelvo, claude) => {
  const page = await openTerminal(zelvo);
  await page.click('#panel-toggle');
  await page.click('#tab-claude');
  await until(page, () => document.querySelector('#term .xterm-rows')?.textContent.includes('Claude Code stand-in'));
  await until(page, () => document.activeElement?.classList.contains('xterm-helper-textarea'));

  // The first size goes out once the box is fitted, and reaches the pseudo-terminal.
  const sized = await claude.waitFor((e) => e.event === 'resize');
  // Frames the page sent reach the test a little after the stand-in saw them; the box may be
  // fitted more than once (a first size equal to the terminal's own changes nothing there).
  const first = await waitUntil(() => resizes(page)[0], 15000, 'the first size frame');
  assert.equal(first.type, 'resize');
  assert.ok(first.cols > 20 && first.rows > 10, JSON.stringify(first));
  await waitUntil(() => resizes(page).some((r) => r.cols === sized.cols && r.rows === sized.rows), 15000,
    `a size frame of ${sized.cols}x${sized.rows}, as applied to the terminal`);

  await page.keyboard.type('é');
  const input = await claude.waitFor((e) => e.event === 'input');
  assert.deepEqual(Buffer.from(input.bytes, 'base64'), Buffer.from([0xc3, 0xa9]));
  const frames = await waitUntil(() => {
    const binary = page.pty.filter((p) => typeof p !== 'string');
    return binary.length ? binary : null;
  }, 15000, 'the binary frame');
  assert.deepEqual(frames.map((f) => [...f]), [[0xc3, 0xa9]], 'one binary frame');
  await page.keyboard.type('ñ ok');
  await page.keyboard.press('Enter');
  assert.equal((await claude.waitFor((e) => e.event === 'typed')).text, 'éñ ok');
  await until(page, () => document.querySelector('#term .xterm-rows').textContent.replace(/\u00a0/g, ' ').includes('> éñ ok'));

  // A narrower window: the panel and the terminal get narrower, and Claude's terminal follows.
  // The size to beat is the one in force now: the box may have been fitted more than once since the first.
  const latest = (entries) => entries.at(-1) ?? {};
  const sizes = () => ({ page: latest(resizes(page)), claude: latest(claude.log().filter((e) => e.event === 'resize')) });
  const before = (await waitUntil(() => {
    const s = sizes();
    return s.page.cols === s.claude.cols && s.page.rows === s.claude.rows && s;
  }, 10000, 'the same size on both ends')).page;
  await page.setViewportSize({ width: 800, height: 600 });
  await waitUntil(() => {
    const { page: p, claude: c } = sizes();
    return p.cols < before.cols && p.rows < before.rows && c.cols === p.cols && c.rows === p.rows;
  }, 10000, `a size smaller than ${before.cols}x${before.rows}, sent by the page and applied to the terminal`)
    .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(sizes())}`); });
  assert.deepEqual(page.errors, []);
}));

test('a restarted Claude: the page reconnects to /pty and shows the new terminal once, without the old one', () => withClaude({ question: 'first terminal' }, async (zelvo, claude) => {
  const page = await openTerminal(zelvo);
  await page.click('#panel-toggle');
  await page.click('#tab-claude');
  await until(page, () => document.querySelector('#term .xterm-rows')?.textContent.includes('first terminal'));
  assert.equal(page.ptySockets, 1);

  claude.change({ question: 'second terminal' });
  await page.evaluate(() => window.Zelvo.relaunch());
  await until(page, () => document.querySelector('#term .xterm-rows').textContent.includes('second terminal'));
  const shown = await screen(page);
  assert.equal(shown.split('Claude Code stand-in').length - 1, 1, shown);
  assert.ok(!shown.includes('first terminal'), shown);
  await waitUntil(() => page.ptySockets >= 2, 15000, 'the second /pty socket');
  assert.equal(page.ptySockets, 2);
  // The new terminal gets the box's size, also when the page reconnected before it existed.
  const size = resizes(page).at(-1);
  const second = claude.log().filter((e) => e.event === 'start').at(-1);
  await waitUntil(() => claude.log().some((e) => e.pid === second.pid && ['start', 'resize'].includes(e.event) && e.cols === size.cols && e.rows === size.rows),
    15000, `a resize of the new terminal to ${size.cols}x${size.rows}`);
}));

test('links printed in the terminal open through the application, only for web addresses; markup stays text', () => withClaude({
  question: 'Docs: \u001b]8;;https://docs.example.com/sso\u0007SSO guide\u001b]8;;\u0007 and \u001b]8;;javascript:alert(1)\u0007bad link\u001b]8;;\u0007\n' +
    HOSTILE.join('\n'),
}, async (zelvo) => {
  const dialogs = [];
  const page = await openTerminal(zelvo);
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await page.click('#panel-toggle');
  await page.click('#tab-claude');
  await until(page, () => document.querySelector('#term .xterm-rows')?.textContent.includes('SSO\u00a0guide'));

  const clickText = async (text) => {
    // The rows are redrawn as the terminal settles to its box: wait for one that holds the text.
    const found = await until(page, (t) => {
      const row = [...document.querySelectorAll('#term .xterm-rows > div')].find((r) => r.textContent.replace(/\u00a0/g, ' ').includes(t));
      if (!row) return null;
      const range = document.createRange();
      const node = [...row.querySelectorAll('span')].find((s) => s.textContent.replace(/\u00a0/g, ' ').includes(t.split(' ')[0])) ?? row;
      range.selectNodeContents(node);
      const r = range.getBoundingClientRect();
      return { x: r.left + Math.min(r.width / 2, 20), y: r.top + r.height / 2 };
    }, text);
    const box = await found.jsonValue();
    await page.mouse.move(box.x - 3, box.y);
    await page.mouse.move(box.x, box.y);
    await page.mouse.click(box.x, box.y);
  };
  await clickText('SSO guide');
  await waitUntil(() => page.sent.some((c) => c.type === 'open'), 15000, 'the open command');
  assert.deepEqual(page.sent.filter((c) => c.type === 'open'), [{ type: 'open', url: 'https://docs.example.com/sso' }]);
  await clickText('bad link');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(page.sent.filter((c) => c.type === 'open').length, 1);
  assert.deepEqual(dialogs, []);
  const shown = await screen(page);
  for (const bad of HOSTILE) assert.ok(shown.includes(bad), bad);
  const { pwned, loaders, handlerAttrs } = await injected(page);
  assert.deepEqual({ pwned, loaders, handlerAttrs }, { pwned: null, loaders: 0, handlerAttrs: [] });
}));
