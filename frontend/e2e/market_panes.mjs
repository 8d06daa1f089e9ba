// Checks of the main window's market-data panes and of both panels in the real page, fed by backend events put
// into the page as the shell delivers them (no broker or market-data peer is involved). They time the ladder's
// draw per depth update over many frames and keep screenshots of the three windows.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { screenshot } from './harness.mjs';

// In the page: delivers `payload` as the backend event `event`, the way the shell does.
const DELIVER = `const deliver = (event, payload) =>
  dispatchEvent(new CustomEvent('orvane-ipc', { detail: { event, target: 'main', payload } }));
const frame = () => new Promise((r) => requestAnimationFrame(r));`;

// In the page: a book of `levels` a side, one to three venues a level, whose sizes change on every update and
// whose prices move every tenth, so that each draw has real work.
const BOOK = `const venues = ['Q', 'N', 'P', 'Z', 'K', 'V', ''];
const book = (i, levels) => {
  const mid = 100 + Math.floor(i / 10) * 0.01;
  const side = (sign) => Array.from({ length: levels }, (_, l) => {
    const count = 1 + ((i + l) % 3);
    const exchanges = Array.from({ length: count }, (_, v) => [venues[(l + v + i) % venues.length], 100 * (1 + ((i * 7 + l * 3 + v) % 50))]);
    return { price: +(mid + sign * (0.01 + l * 0.01)).toFixed(2), total_size: exchanges.reduce((s, e) => s + e[1], 0), exchanges };
  });
  const bids = side(-1);
  const asks = side(1);
  return { bids, asks, spread: asks[0].price - bids[0].price, best_bid: bids[0].price, best_ask: asks[0].price,
    update_count: i + 1, pressure: 1 + ((i % 20) - 10) / 20, pressure_z: ((i % 30) - 15) / 10, cum100: (i % 41) - 20,
    cum20: 0, cum5: (i % 11) - 5, upticks: i % 17, downticks: i % 13, total_volume: 100000 + i * 100, vwap: mid };
};`;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];

async function windowWithView(driver, view) {
  for (const handle of await driver.handles()) {
    await driver.switchTo(handle);
    if ((await driver.run(`return location.search;`)) === view) return handle;
  }
  throw new Error(`no window shows ${view}`);
}

const SNAPSHOT = {
  current_account: null,
  accounts: [
    { id: 'ACC-1', accountCode: 'DEMO1', paperMoney: true, cashType: null, tradeAssetTypes: null, currency: 'USD' },
    { id: 'ACC-2', accountCode: 'DEMO2', paperMoney: true, cashType: null, tradeAssetTypes: null, currency: 'USD' },
  ],
  metrics: { equity: 100250.5, stockBuyingPower: 400000, availableFunds: 100000, openPl: 125.25, dayClosedPl: -40 },
  positions: [
    { uid: 'p1', symbol: 'AAPL', quantity: 200, costBasis: 99.95, cost: 19990 },
    { uid: 'p2', symbol: 'TSLA', quantity: -50, costBasis: 250.1, cost: -12505 },
  ],
  orders: [
    { orderChainId: 'C1', instrument: 'AAPL', side: 'BUY', type: 'LIMIT', quantity: 200, limitPrice: 99.95, averagePrice: 99.95,
      filledQuantity: 200, status: 'FILLED', legs: [{ positionEffect: 'OPENING' }], transactionTime: '2026-01-02T14:30:00.000Z' },
    { orderChainId: 'C2', instrument: 'AAPL', side: 'SELL', type: 'LIMIT', quantity: 100, limitPrice: 100.5, averagePrice: 100.5,
      filledQuantity: 100, status: 'FILLED', legs: [{ positionEffect: 'CLOSING' }], transactionTime: '2026-01-02T14:40:00.000Z' },
    { orderChainId: 'C3', instrument: 'AAPL', side: 'SELL', type: 'LIMIT', quantity: 100, limitPrice: 101, status: 'WORKING',
      legs: [{ positionEffect: 'CLOSING' }], transactionTime: '2026-01-02T14:50:00.000Z' },
    { orderChainId: 'C4', instrument: 'TSLA', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 1, status: 'REJECTED',
      rejectReason: 'Price too far from the market', transactionTime: '2026-01-02T14:55:00.000Z' },
  ],
  instruments: [],
  prices: { AAPL: { symbol: 'AAPL', bid: 99.99, ask: 100.01, last: 100, timestamp: null, volume: null } },
  connected: true,
  status: 'Connected',
  short_locate_requests: [],
};

export async function marketPaneChecks({ driver, main, check, until, out, results }) {
  await check('the depth ladder in the real page: draw time per depth update over 1,000 updates', async () => {
    await driver.switchTo(main);
    await driver.run(
      `${DELIVER}
      deliver('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
      if (!document.querySelector('.depth-ladder .ladder-toggle input').checked) throw new Error('the breakdown is off');
      await frame();
      await frame();
      window.__ladder = { next: 0 };
      return true;`,
    );
    // Two passes: the whole main window, then with the statistics line and the status bar hidden, so that what is
    // left of a depth update's work is the ladder's. Each pass runs in runs of twenty-five
    // frames, each well inside one request's time limit. A loaded machine draws few frames a second, so the
    // passes stop at a time budget and the figures say how many updates they cover. The budget is short by
    // default so the whole window test stays well inside its limit on a small machine; a full measure of 1,000
    // updates a pass sets ORVANE_LADDER_SECONDS=80 or more.
    const budget = 1000 * Number(process.env.ORVANE_LADDER_SECONDS || 25);
    const passes = { page: 'none', ladder: '.depth-stats, .status-bar { display: none !important; }' };
    const timing = {};
    for (const [pass, css] of Object.entries(passes)) {
      await driver.run(
        `const style = document.getElementById('ladder-pass') ?? document.head.appendChild(document.createElement('style'));
        style.id = 'ladder-pass';
        style.textContent = args[0] === 'none' ? '' : args[0];
        window.__ladder.draw = [];
        window.__ladder.settled = [];
        return true;`,
        css,
      );
      const passEnds = Date.now() + budget / 2;
      for (let run = 0; run < 40 && Date.now() < passEnds; run += 1) {
        await driver.run(
          `${DELIVER}
          ${BOOK}
          const t = window.__ladder;
          for (let n = 0; n < 25; n += 1, t.next += 1) {
            let start = 0;
            // Frame callbacks run in the order asked: ours, then the store's draw, then ours again.
            requestAnimationFrame(() => { start = performance.now(); });
            deliver('depth-update', book(t.next, 30));
            await new Promise((resolve) => requestAnimationFrame(() => {
              const drawn = performance.now();
              void document.body.offsetHeight;
              t.draw.push(drawn - start);
              t.settled.push(performance.now() - start);
              resolve();
            }));
          }
          return true;`,
        );
      }
      timing[pass] = await driver.run(`return { draw: window.__ladder.draw, settled: window.__ladder.settled };`);
    }
    const shown = await driver.run(
      `document.getElementById('ladder-pass').remove();
      const canvas = document.querySelector('.ladder-canvas');
      // Glyphs, not an empty ground: the book's first row holds more than a few colours.
      const pixels = new Uint32Array(canvas.getContext('2d').getImageData(0, 0, canvas.width, 20).data.buffer);
      return { rows: canvas.drawnRows.length, colours: new Set(pixels).size, total: window.__ladder.next,
        updates: document.querySelector('.status-bar').textContent };`,
    );
    if (shown.rows < 60) throw new Error(`the ladder shows ${shown.rows} rows`);
    if (shown.colours < 8) throw new Error(`the ladder's first row has ${shown.colours} colours`);
    if (!shown.updates.includes(`${shown.total} updates`)) throw new Error(`the status bar reads ${shown.updates}`);
    // A shorter book, then a full one again: the rows box follows the rows, and rows that come back are painted.
    const heights = await driver.run(
      `${DELIVER}
      ${BOOK}
      const canvas = document.querySelector('.ladder-canvas');
      const box = document.querySelector('.ladder-rows');
      const ground = (row) => new Set(new Uint32Array(canvas.getContext('2d').getImageData(0, row * 20, canvas.width, 20).data.buffer)).size;
      const seen = [];
      for (const levels of [5, 30]) {
        deliver('depth-update', book(window.__ladder.next++, levels));
        await frame();
        seen.push([canvas.drawnRows.length, box.getBoundingClientRect().height, ground(59)]);
      }
      return seen;`,
    );
    const [short, full] = heights;
    if (short[1] !== short[0] * 20 || full[0] !== 60 || full[1] !== 1200 || full[2] < 4) {
      throw new Error(`the ladder's rows box read ${JSON.stringify(heights)} (rows, height, colours of the last row)`);
    }
    const summary = { rows: shown.rows };
    for (const [pass, figures] of Object.entries(timing)) {
      summary[pass] = {};
      for (const key of ['draw', 'settled']) {
        const sorted = [...figures[key]].sort((a, b) => a - b);
        summary[pass][key] = { mean: sorted.reduce((a, b) => a + b, 0) / sorted.length, median: percentile(sorted, 0.5), p99: percentile(sorted, 0.99), max: sorted.at(-1), count: sorted.length };
      }
    }
    writeFileSync(join(out, 'ladder-render.json'), `${JSON.stringify(summary, null, 2)}\n`);
    const ms = (v) => v.toFixed(3);
    const line = ({ draw, settled }) =>
      `${draw.count} updates: draw mean ${ms(draw.mean)} ms, median ${ms(draw.median)} ms, p99 ${ms(draw.p99)} ms; ` +
      `with style and layout mean ${ms(settled.mean)} ms, median ${ms(settled.median)} ms, p99 ${ms(settled.p99)} ms`;
    results.push(
      `     ladder, 30 levels a side with venues (${shown.rows} rows), the whole window, ${line(summary.page)}`,
      `     the ladder alone (statistics line and status bar hidden), ${line(summary.ladder)}`,
    );
  });

  await check('the main window with a book, prints, positions and orders (screenshot)', async () => {
    await driver.switchTo(main);
    await driver.run(
      `${DELIVER}
      ${BOOK}
      deliver('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
      deliver('state-update', { state: args[0] });
      deliver('company-info', { long_name: 'Apple Inc.', industry: null, category: null });
      deliver('luld-update', { symbol: 'AAPL', limit_up: 105.1, limit_down: 95.05, indicator: null });
      deliver('depth-update', book(0, 15));
      await frame();
      const exchanges = ['Q', 'N', 'P', 'V', 'Z'];
      deliver('trades-batch', Array.from({ length: 40 }, (_, i) => ({
        time: '14:5' + (i % 10) + ':0' + (i % 10), price: 100 + ((i % 5) - 2) * 0.01, size: 100 * (1 + (i % 7)), exchange: exchanges[i % 5] })));
      await frame();
      return true;`,
      SNAPSHOT,
    );
    const text = await driver.run(`return document.querySelector('[data-view="main"]').innerText;`);
    // Labels shown in capitals by the style sheet read so in innerText.
    for (const shown of ['Disconnect', 'EQUITY', '100250.50', 'Send', 'L2 Depth', 'NASDAQ', 'Time & Sales', '+55.00', 'Cancel']) {
      if (!text.includes(shown)) throw new Error(`the main window does not show ${shown}`);
    }
    const accounts = await driver.run(`return [...document.querySelectorAll('.account-select option')].map((o) => o.textContent);`);
    if (accounts.join() !== 'DEMO1 (paper),DEMO2 (paper)') throw new Error(`the accounts read ${accounts}`);
    await screenshot(driver, out, 'main-window-market.png');

    // The level colours: every level's rows on its colour, the first level's first.
    const levels = await driver.run(
      `const toggle = () => [...document.querySelectorAll('.depth-ladder .ladder-toggle input')][1].click();
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      toggle();
      await frame();
      const canvas = document.querySelector('.ladder-canvas');
      const [r, g, b] = canvas.getContext('2d').getImageData(2, 2, 1, 1).data;
      return { first: [r, g, b], on: document.querySelector('.depth-ladder').classList.contains('price-colors') };`,
    );
    if (!levels.on || levels.first.join() !== '47,151,85') throw new Error(`with level colours the first row reads ${JSON.stringify(levels)}`);
    await screenshot(driver, out, 'main-window-level-colours.png');
    await driver.run(`[...document.querySelectorAll('.depth-ladder .ladder-toggle input')][1].click(); return true;`);

    // The row under the pointer stands out, and goes back to its stripe when the pointer leaves.
    const pixel = `const canvas = document.querySelector('.ladder-canvas');
      await new Promise((r) => requestAnimationFrame(r));
      return [...canvas.getContext('2d').getImageData(1, 20 * args[0] + 2, 1, 1).data].slice(0, 3).join();`;
    const plain = await driver.run(pixel, 2);
    const box = await driver.run(`const r = document.querySelector('.ladder-canvas').getBoundingClientRect(); return [r.left, r.top];`);
    await driver.pointTo(box[0] + 30, box[1] + 2 * 20 + 10);
    const under = await until('the row under the pointer marked', async () => {
      const now = await driver.run(pixel, 2);
      return now !== plain ? now : null;
    });
    await driver.pointTo(5, 5);
    await until('the row back to its stripe', async () => (await driver.run(pixel, 2)) === plain);
    results.push(`     ladder row 2 on its ground ${plain}, under the pointer ${under}`);

    // At the window's minimum size every line still fits its width.
    await driver.windowOp('set_size', { width: 800, height: 400 });
    await until('the minimum size', async () => (await driver.run(`return innerWidth;`)) === 800);
    const cut = await driver.run(
      `return ['.toolbar', '.metrics-bar', '.order-bar', '.status-bar', '.ladder-header']
        .filter((s) => { const e = document.querySelector(s); return e.scrollWidth > e.clientWidth + 1; });`,
    );
    await screenshot(driver, out, 'main-window-minimum-size.png');
    await driver.windowOp('set_size', { width: 1400, height: 800 });
    if (cut.length > 0) throw new Error(`at 800 x 400 these lines overflow: ${cut.join(', ')}`);
  });

  await check('the Positions & Orders panel with rows (screenshot)', async () => {
    await driver.switchTo(main);
    const opened = await driver.invoke('open_detached_panel', { alwaysOnTop: false });
    if (!opened.ok) throw new Error(`open_detached_panel answered ${JSON.stringify(opened)}`);
    await until('the panel window', async () => (await driver.handles()).length >= 2);
    await windowWithView(driver, '?view=detached');
    await until('the panel view', () => driver.run(`return !!document.querySelector('[data-view="detached"]');`));
    await driver.run(
      `${DELIVER}
      deliver('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
      deliver('state-update', { state: args[0] });
      return true;`,
      SNAPSHOT,
    );
    const text = await driver.run(`return document.querySelector('[data-view="detached"]').innerText;`);
    for (const shown of ['AAPL', 'TSLA', '+55.00', 'Cancel', 'Price too far from the market']) {
      if (!text.includes(shown)) throw new Error(`the panel does not show ${shown}`);
    }
    await screenshot(driver, out, 'positions-orders-panel.png');
  });

  await check('the Short Locates panel with an offer counting down (screenshot)', async () => {
    await driver.switchTo(main);
    const opened = await driver.invoke('open_locator_panel', { alwaysOnTop: false });
    if (!opened.ok) throw new Error(`open_locator_panel answered ${JSON.stringify(opened)}`);
    await until('the locator window', async () => {
      for (const handle of await driver.handles()) {
        await driver.switchTo(handle);
        if ((await driver.run(`return location.search;`)) === '?view=locator') return true;
      }
      return false;
    });
    await until('the locator view', () => driver.run(`return !!document.querySelector('[data-view="locator"]');`));
    await driver.run(
      `${DELIVER}
      const at = (s) => new Date(Date.now() + s * 1000).toISOString();
      deliver('short-locate-destinations', ['LOCATE-DESK', 'ALT-DESK']);
      deliver('short-locate-update', { id: 'L1', symbol: 'GME', requestedQuantity: 500, destination: 'LOCATE-DESK', status: 'QUOTED',
        quote: { availableQuantity: 500, ratePerShare: 0.0125, totalCost: 6.25, expiresAt: at(90) }, createdAt: at(-5) });
      deliver('short-locate-update', { id: 'L2', symbol: 'AMC', requestedQuantity: 200, destination: 'LOCATE-DESK', status: 'PENDING',
        quote: null, createdAt: at(-2) });
      deliver('short-locate-update', { id: 'L3', symbol: 'BBBY', requestedQuantity: 100, destination: 'ALT-DESK', status: 'FAILED',
        quote: null, createdAt: at(-60) });
      const symbol = document.querySelector('.locate-symbol');
      symbol.value = 'gme';
      symbol.dispatchEvent(new Event('input'));
      await frame();
      return true;`,
    );
    const text = await driver.run(`return document.querySelector('[data-view="locator"]').innerText;`);
    for (const shown of ['QUOTED', 'Accept', 'Decline', 'Avail: 500', 'PENDING', 'FAILED']) {
      if (!text.includes(shown)) throw new Error(`the Short Locates panel does not show ${shown}`);
    }
    const desks = await driver.run(`return [...document.querySelectorAll('.locate-destination option')].map((o) => o.textContent);`);
    if (desks.join() !== 'LOCATE-DESK,ALT-DESK') throw new Error(`the destinations read ${desks}`);
    await until('the countdown', () =>
      driver.run(`return [...document.querySelectorAll('.locate-countdown')].some((c) => /^1:[23]\\d$/.test(c.textContent));`),
    );
    await screenshot(driver, out, 'short-locates-panel.png');
    await driver.switchTo(main);
    await driver.invoke('close_locator_panel');
  });
}
