// The test library itself: a test that fails before it stops its copy ends its file at once and
// leaves no copy running.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SOURCE_DIR, tempDir } from '../lib/zelvo.mjs';

const alive = (pid) => {
  try { process.kill(pid, 0); return true; } catch { return false; }
};

test('a test that fails before stop() ends its file within 30 s and leaves no zelvo-headless', async () => {
  const pids = join(tempDir(), 'pids');
  // Without the runner's own mark, which would make the inner runner skip the file.
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const started = Date.now();
  const result = await new Promise((resolve) => {
    execFile(process.execPath, ['--test', '--test-reporter=tap', join(SOURCE_DIR, 'tests/fixtures/harness/left-running.mjs')],
      { env: { ...env, ZELVO_TEST_PIDS: pids }, timeout: 120000, killSignal: 'SIGKILL' },
      (error, stdout) => resolve({ code: error?.code ?? 0, signal: error?.signal ?? null, stdout }));
  });
  const took = Date.now() - started;
  const listed = readFileSync(pids, 'utf8').split('\n').filter(Boolean).map(Number);
  assert.equal(listed.length, 2, `both copies started:\n${result.stdout}`);
  assert.equal(result.signal, null, `the file was killed after ${took} ms instead of ending:\n${result.stdout}`);
  assert.equal(result.code, 1, `the file fails:\n${result.stdout}`);
  assert.match(result.stdout, /# pass 1\n# fail 1\n/);
  assert.ok(took < 30000, `the file took ${took} ms`);
  assert.deepEqual(listed.filter(alive), [], 'no copy is left running');
});
