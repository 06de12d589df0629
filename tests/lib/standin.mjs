// Scripts the stand-in `claude` (tests/standin/claude) for a test and reads what it received.
//
//   const claude = makeStandin({ answer: { delayMs: 50, replies: ['{"skip":true}'] } });
//   const z = await startZelvo({ standin: claude, config: {} });
//   claude.script({ ...claude.current, waitingFor: 'dialog open' })   changes it while it runs
//   await claude.waitFor(e => e.event === 'received')                  the first such log entry
//   claude.log() / claude.received() / claude.shellRuns()
//
// Script members (all optional):
//   answer        the rule for every message: { delayMs, replies: [...], none, oneConnection }
//   answers       rules for the first messages, by index; `answer` after them
//     a reply is a text (sent in the envelope), { content } (sent as it stands) or { raw }
//     (the whole line as it stands, which need not be JSON)
//   startDelayMs, recordDelayMs, socketDelayMs   delays before the key file, record and socket
//   question      a text printed in the terminal before the record is written
//   untilEnter    with question: no record until Enter is typed into the terminal
//   waitingFor    the record says "waiting" with this "waitingFor" (null: none)
//   recordStatus  the record's "status" as given
//   noKeyFile, keyFileText   no peer key file, or one with this text
//   ignoreHup     stays on hang-up (only a kill ends it)
//   readNoInput   never reads its terminal, so what is typed into it waits
//   exit, exitCode, exitAfterMs   ends by itself
//   clearMs       how long "/clear" keeps it busy (300)
//   mcpList       { stdout, stderr, code, delayMs } for `claude mcp list`; in place of stdout,
//                 servers: [{ name, command, args } or { name, url, transport }, with a status
//                 text ("\u2714 Connected" when none)], printed as the real tool prints them;
//                 a server with a folder is listed only when run there, and with trusted (a
//                 folder) a command's status elsewhere is "Not checked (folder not trusted…)"
import { readdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SANITIZER_ENV, SOURCE_DIR, tempDir } from './zelvo.mjs';

export const STANDIN_BIN = join(SOURCE_DIR, 'tests/standin');
export const LOGIN_SHELL = join(STANDIN_BIN, 'login-shell');

export function makeStandin(initial = {}) {
  const dir = tempDir('standin-');
  const s = {
    dir,
    current: {},
    env: { ...SANITIZER_ENV, SHELL: LOGIN_SHELL, STANDIN_DIR: dir },
    script(value) {
      s.current = value;
      const tmp = join(dir, 'script.json.tmp');
      writeFileSync(tmp, JSON.stringify(value));
      renameSync(tmp, join(dir, 'script.json'));
    },
    change(members) { s.script({ ...s.current, ...members }); },
    log() {
      let text = '';
      try { text = readFileSync(join(dir, 'log.jsonl'), 'utf8'); } catch { return []; }
      // A line the stand-in is still writing is left for the next look.
      return text.split('\n').filter(Boolean).flatMap((l) => { try { return [JSON.parse(l)]; } catch { return []; } });
    },
    // The messages it received, with their bytes decoded.
    received() {
      return s.log().filter((e) => e.event === 'received').map((e) => ({ ...e, text: Buffer.from(e.bytes, 'base64').toString('utf8') }));
    },
    // The argument vectors the fake login shell was started with, oldest first.
    shellRuns() {
      return readdirSync(dir).filter((f) => f.startsWith('shell-') && f.endsWith('.args'))
        .map((f) => readFileSync(join(dir, f), 'utf8').split('\0').slice(0, -1));
    },
    async waitFor(match, timeoutMs = 10000, what = 'a matching stand-in log entry') {
      const until = Date.now() + timeoutMs;
      for (;;) {
        const found = s.log().find(match);
        if (found) return found;
        if (Date.now() > until) throw new Error(`no ${what} within ${timeoutMs} ms; log: ${JSON.stringify(s.log()).slice(0, 3000)}`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
    count(match) { return s.log().filter(match).length; },
  };
  s.script(initial);
  return s;
}

// True while a process with this id exists.
export function alive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

export async function waitUntil(check, timeoutMs = 10000, what = 'the condition') {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`${what} did not hold within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
