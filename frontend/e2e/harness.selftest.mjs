// The harness's own check that a run whose window's web process ended fails: stand-ins for the app write the
// app's exact record of it, on the stream the app's logger writes to and on the other one, whole or split across
// writes, and lines that only look like it.
//
//   node e2e/harness.selftest.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Harness } from './harness.mjs';

// The record as the app's logger writes it, colour on (the real-window runs leave NO_COLOR unset).
const record = '2026-12-17T15:00:00.123456Z \u001b[31m\u001b[1mERROR\u001b[m orvane2: window main: its web process ended (crashed)\n';

const cases = [
  { what: 'the record on standard output', writes: [['stdout', record]], fails: true },
  { what: 'the record on standard error', writes: [['stderr', record]], fails: true },
  { what: 'the record split across two writes', writes: [['stdout', record.slice(0, 60)], ['stdout', record.slice(60)]], fails: true },
  { what: 'a record without its window', writes: [['stdout', 'INFO orvane2: its web process ended\n']], fails: false },
  { what: 'nothing of the kind', writes: [['stdout', 'INFO orvane2: Starting orvane2 v1\n']], fails: false },
];

// Writes each piece in its own turn, waits for each to be taken, then exits 0.
const standIn = (writes) => `
  const writes = ${JSON.stringify(writes)};
  (async () => {
    for (const [stream, text] of writes) {
      await new Promise((resolve) => process[stream].write(text, resolve));
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  })();`;

const out = mkdtempSync(join(tmpdir(), 'orvane-harness-selftest-'));
const results = [];
let failed = 0;
for (const c of cases) {
  const harness = new Harness({ app: process.execPath, out, env: { ...process.env } });
  const proc = harness.start('stand-in', process.execPath, ['-e', standIn(c.writes)]);
  harness.watchApp(proc, 'stand-in');
  // Every byte read: 'close' comes after both streams have ended.
  await new Promise((resolve) => proc.once('close', resolve));
  await harness.check('a run of the stand-in', async () => {});
  const runFailed = harness.failed > 0;
  const told = harness.results.some((line) => line.startsWith('FAIL the web process of window main ended (crashed)'));
  if (runFailed === c.fails && told === c.fails) {
    results.push(`ok   ${c.what}: the run ${c.fails ? 'fails' : 'passes'}`);
  } else {
    failed += 1;
    results.push(`FAIL ${c.what}: the run ${runFailed ? 'failed' : 'passed'}; harness said ${JSON.stringify(harness.results)}`);
  }
}
rmSync(out, { recursive: true, force: true });
for (const line of results) console.log(line);
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
