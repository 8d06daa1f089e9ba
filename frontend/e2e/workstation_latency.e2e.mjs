// From the fake server's push to the page's painted update, with 1,000 orders open at the broker: the stand
// stamps one distinctive quote (a print at a price the market never trades) or depth update (the best bid row)
// at a time and says when it handed it to the socket (CLOCK_REALTIME µs); a MutationObserver in the page sees
// the value written into time and sales or the ladder's book table, and the next animation frame, by when the
// frame holding it has been painted, gives the page's time on the same clock (performance.timeOrigin +
// performance.now()). The market is paused meanwhile, so only the stamps change what is measured.
//
//   node e2e/workstation_latency.e2e.mjs --app PATH --stand PATH [--out DIR] [--stamps N] [--broker ibkr]
//                                        [--open-orders N]
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, commandLine, freshHome, screenshot, until } from './harness.mjs';
import { endStandRun, startStand } from './stand.mjs';
import { autoConnected, dismissOverlay, enterSymbol, expectMarketMoving, tableRows } from './workstation_page.mjs';

const { option, fail } = commandLine(
  'workstation_latency.e2e.mjs --app PATH --stand PATH [--out DIR] [--stamps N] [--broker ibkr|dxtrade] [--open-orders N]',
);
const app = option('--app');
const standPath = option('--stand');
const out = option('--out') ?? join(process.cwd(), 'e2e-artifacts');
const stamps = Number(option('--stamps') ?? 200);
const broker = option('--broker') ?? 'ibkr';
const OPEN_ORDERS = Number(option('--open-orders') ?? 1000);
if (!app || !standPath || !(stamps > 0) || !(OPEN_ORDERS >= 0)) fail();

const { root } = freshHome('orvane2-latency-');
const harness = new Harness({ app, out, env: { ...process.env } });

// In the page: for each watched pane, the first time each price text is written into it after the test cleared
// its map, with the time of the next animation frame, by when the frame holding it was painted. Only what was
// written counts (a changed text, a row put in place), so a price already shown elsewhere is seen again when a
// stamp writes it anew. Time and sales is watched through its mutations; the ladder's rows are pixels, so it is
// watched at each put of its canvas, through the cells whose text differs from the put before.
const OBSERVE = `window.__painted = { quote: new Map(), depth: new Map() };
  const prices = (t) => t.match(/\\d+\\.\\d\\d/g) ?? [];
  const written = (kind, texts) => {
    const seen = window.__painted[kind];
    const fresh = new Set();
    for (const t of texts) for (const p of prices(t)) if (!seen.has(p)) fresh.add(p);
    if (fresh.size === 0) return;
    const at = performance.timeOrigin + performance.now();
    for (const p of fresh) seen.set(p, { written: at, painted: null });
    requestAnimationFrame(() => {
      const painted = performance.timeOrigin + performance.now();
      for (const p of fresh) {
        const entry = seen.get(p);
        if (entry && entry.painted === null) entry.painted = painted;
      }
    });
  };
  new MutationObserver((records) => {
    written('quote', records.flatMap((r) => (r.type === 'characterData' ? [r.target.data] : [...r.addedNodes].map((n) => n.textContent))));
  }).observe(document.querySelector('.tape-table tbody'), { subtree: true, childList: true, characterData: true });
  const ladder = document.querySelector('.ladder-canvas');
  const put = CanvasRenderingContext2D.prototype.putImageData;
  let before = [];
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    put.apply(this, args);
    if (this.canvas !== ladder) return;
    const rows = ladder.drawnRows;
    const texts = [];
    rows.forEach((row, i) => {
      for (const key of ['bidPrice', 'askPrice']) if (row[key] !== before[i]?.[key]) texts.push(row[key]);
    });
    before = rows;
    written('depth', texts);
  };
  return true;`;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return {
    count: sorted.length,
    p50_ms: percentile(sorted, 0.5) / 1000,
    p99_ms: percentile(sorted, 0.99) / 1000,
    max_ms: sorted.at(-1) / 1000,
  };
}

async function measure(driver, stand, kind, symbol) {
  const painted = [];
  const written = [];
  for (let i = 0; i < stamps; i += 1) {
    await driver.run(`window.__painted[args[0]].clear(); return true;`, kind);
    const stamp = await stand.post(`/stamp/${kind}?symbol=${symbol}`);
    const text = stamp.value.toFixed(2);
    const seen = await until(
      `the stamped ${kind} ${text} painted`,
      () => driver.run(`const s = window.__painted[args[0]].get(args[1]); return s && s.painted !== null ? s : null;`, kind, text),
      10000,
      5,
    );
    painted.push(seen.painted * 1000 - stamp.sent_us);
    written.push(seen.written * 1000 - stamp.sent_us);
  }
  return { painted: summary(painted), written: summary(written) };
}

async function latencyRun() {
  const stand = await startStand(harness, standPath, root, 'latency', { broker, source: 'quic', openOrders: OPEN_ORDERS });
  const launched = await harness.launch('latency', { extraEnv: { ...stand.env, ORVANE_AUTOMATION: '1' } });
  const { driver } = launched;
  let ready = false;
  await harness.check(`${broker}: connected with ${OPEN_ORDERS} orders open, their rows shown, the market moving`, async () => {
    await dismissOverlay(driver);
    await autoConnected(driver);
    await driver.keys('o');
    await until(`${OPEN_ORDERS} order rows`, async () => (await tableRows(driver, `[data-pane='orders']`)).length >= OPEN_ORDERS, 60000);
    await enterSymbol(driver, 'AAPL');
    await expectMarketMoving(driver, 'QUIC', { protocol: 'QUIC' });
    await stand.post('/market/pause');
    await driver.run(OBSERVE);
    ready = true;
  });
  if (!ready) return;
  const results = {};
  for (const kind of ['quote', 'depth']) {
    await harness.check(`${kind}: ${stamps} stamps from the fake's push to the painted page`, async () => {
      results[kind] = await measure(driver, stand, kind, 'AAPL');
      const { painted, written } = results[kind];
      const ms = (v) => v.toFixed(1);
      harness.note(
        `${kind === 'quote' ? 'quote in the main view (time and sales)' : 'depth update in the ladder'}, ${painted.count} stamps: ` +
          `painted p50 ${ms(painted.p50_ms)} ms, p99 ${ms(painted.p99_ms)} ms, max ${ms(painted.max_ms)} ms; ` +
          `written to the page p50 ${ms(written.p50_ms)} ms, p99 ${ms(written.p99_ms)} ms`,
      );
    });
  }
  writeFileSync(
    join(out, 'latency.json'),
    `${JSON.stringify({ broker, open_orders: OPEN_ORDERS, source: 'quic', ...results }, null, 2)}\n`,
  );
  await screenshot(driver, out, 'latency-main-window.png').catch(() => {});
  await stand.post('/market/resume').catch(() => {});
  // The app goes before the stand: the stand's session bus going first would end the page's web process.
  await endStandRun(harness, stand, launched);
}

harness.main(latencyRun, { limitMs: 230000, root, what: 'latency e2e' });
