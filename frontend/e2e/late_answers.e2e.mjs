// Real-window stress test of page calls answered late: the real orvane2 under Xvfb, driven by WebKitWebDriver,
// answers the automation call automation_late_answer after the delay the page asks for (0.1 to 12 s). Each
// launch sends a burst of calls from the main window and both panels at once while the panels open and close and
// every page reloads with answers still due; then two waves of calls answered after a quiet gap longer than the
// web engine's idle release of its script context (some 10 s), each with a burst of new calls landing while the
// wave's answers are still due. The program must live through all of it and end cleanly when "main" closes: a
// death is reported by the harness with its signal.
//
//   node e2e/late_answers.e2e.mjs --app /path/to/orvane2 [--out DIR] [--launches N]
import { join } from 'node:path';
import { Harness, closeMainFromPage, commandLine, exitOf, expectEqual, freshHome, until } from './harness.mjs';

const { option, fail } = commandLine('late_answers.e2e.mjs --app PATH [--out DIR] [--launches N]');
const app = option('--app');
const out = option('--out') ?? join(process.cwd(), 'e2e-artifacts');
const launches = Number(option('--launches') ?? 3);
if (!app || !(launches >= 1)) fail();

const { root, env: home } = freshHome('orvane2-late-');
const env = { ...process.env, ...home, ORVANE_AUTOMATION: '1' };
delete env.ORVANE_DEBUG;
const harness = new Harness({ app, out, env });

// The page side: `late(ms)` calls and keeps score in window.__late; a reload starts a fresh score.
const LATE = `
  const score = (window.__late ??= { sent: 0, answered: 0, wrong: [] });
  const late = (ms, extra = {}) => {
    score.sent += 1;
    return window.__ORVANE_IPC__.post({ kind: 'invoke', cmd: 'automation_late_answer', args: { ...extra, delayMs: ms } })
      .then((r) => { if (r.ok && r.value === ms) score.answered += 1; else score.wrong.push([ms, r]); });
  };
  // Prompt calls whose arguments carry many names and strings of their own, as the front end's settings do.
  const rich = (n) => Promise.all(Array.from({ length: n }, (_, i) => late(0, Object.fromEntries(
    Array.from({ length: 40 }, (_, k) => [\`k\${i}_\${k}_\${Math.random()}\`, 'v'.repeat(k)])))));`;

// `body` runs with LATE in scope.
function runLate(driver, body, ...args) {
  return driver.run(`${LATE}\n${body}`, ...args);
}

const pageReady = (driver) =>
  until('the page', () => driver.run(`return !!window.__ORVANE_IPC__ && document.readyState === 'complete';`));

async function reload(driver) {
  await driver.request('POST', `${driver.session}/refresh`, {});
  await pageReady(driver);
}

// Calls a wave answers well after the engine let go of the context its messages came in; at 10.8 s, while
// they are due, a burst of new calls. Waits for every answer.
const WAVE = `
  await rich(100);
  const wave = args[0].map(late);
  await new Promise((r) => setTimeout(r, 10800));
  const burst = Array.from({ length: 30 }, (_, i) => late(100 + i * 30));
  await rich(50);
  await Promise.all([...wave, ...burst]);
  await rich(200);
  return { ...score };`;

const totals = { calls: 0, waveCalls: 0, prompt: 0, launches: 0 };

async function launchOnce(run) {
  // The engine's allocator swapped for the system's, which fills freed memory: a use of freed engine memory
  // crashes the run rather than pass by luck.
  const { proc, driver, driverProc } = await harness.launch(run, { extraEnv: { Malloc: '1', MALLOC_PERTURB_: '165' } });
  totals.launches += 1;
  const main = await driver.handle();
  let burstSent = 0;

  await harness.check(`run ${run}: a burst of late calls from three pages, panels opened and closed, pages reloaded`, async () => {
    await runLate(driver, `for (let i = 0; i < 150; i++) late(100 + i * 80); return true;`);
    burstSent += 150;
    for (const [open, close] of [
      ['open_detached_panel', 'close_detached_panel'],
      ['open_locator_panel', 'close_locator_panel'],
    ]) {
      const before = await driver.handles();
      expectEqual(await driver.invoke(open, { alwaysOnTop: false }), { ok: true, value: null }, open);
      const panel = await until(`the window of ${open}`, async () =>
        (await driver.handles()).find((h) => !before.includes(h)),
      );
      await driver.switchTo(panel);
      await pageReady(driver);
      await runLate(driver, `for (let i = 0; i < 25; i++) late(100 + i * 450); return true;`);
      await reload(driver);
      await runLate(driver, `for (let i = 0; i < 25; i++) late(100 + i * 450); return true;`);
      burstSent += 50;
      await driver.switchTo(main);
      expectEqual(await driver.invoke(close), { ok: true, value: null }, close);
    }
    await reload(driver);
    const fresh = await runLate(driver, `await Promise.all(Array.from({ length: 40 }, (_, i) => late(100 + i * 100)));
      return { ...score };`);
    burstSent += 40;
    expectEqual(fresh, { sent: 40, answered: 40, wrong: [] }, 'the reloaded page, every call answered');
  });
  totals.calls += burstSent;

  for (const [n, delays] of [
    [1, [10500, 11000, 11500, 12000]],
    [2, [10600, 11300, 12000]],
  ]) {
    await harness.check(`run ${run}: wave ${n}: answers after a quiet gap past the engine's idle release`, async () => {
      const before = await runLate(driver, `return { ...score };`);
      const after = await runLate(driver, WAVE, delays);
      totals.calls += delays.length + 30;
      totals.prompt += after.sent - before.sent - delays.length - 30;
      totals.waveCalls += delays.length;
      expectEqual(after.wrong, [], 'wrong answers');
      expectEqual(after.answered - before.answered, delays.length + 30 + 350, 'answers of this wave');
    });
  }

  await harness.check(`run ${run}: closing "main" ends the program cleanly`, async () => {
    await closeMainFromPage(driver);
    expectEqual(await exitOf(proc, 20000), { code: 0, signal: null }, 'exit');
  });
  await harness.stopDriver(driver, driverProc);
}

harness.main(
  async () => {
    for (let run = 1; run <= launches; run += 1) await launchOnce(run);
    harness.note(
      `${totals.launches} launches, ${totals.calls} page calls answered 0.1-12 s late ` +
        `(${totals.waveCalls} of them after a quiet gap of over 10 s), ${totals.prompt} prompt calls between, ` +
        `${harness.deaths().length} crashes`,
    );
  },
  { limitMs: 60000 + launches * 60000, root, what: 'late answers e2e' },
);
