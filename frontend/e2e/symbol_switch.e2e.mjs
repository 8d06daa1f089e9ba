// A symbol entered over a live one while the DXtrade server answers nothing: the page takes the new symbol at
// once (the order bar, the ladder, the market-data session, which needs no broker), and at no look does the box
// read one symbol while the order bar reads another. Run against the stand (DXtrade, level 2 from the
// market-data service over its websocket).
//
//   node e2e/symbol_switch.e2e.mjs --app PATH --stand PATH --out DIR
import { exitOf, screenshot, until } from './harness.mjs';
import { standRun, startStand } from './stand.mjs';
import { autoConnected, dismissOverlay, enterSymbol, marketPanes } from './workstation_page.mjs';

const { harness, standPath, out, root } = standRun('symbol_switch.e2e.mjs', 'orvane2-symbol-switch-');

// What the page acts on and shows: the order bar's symbol, the box, the market-data dot and the ladder's notice.
const shown = (driver) =>
  driver.run(`const dot = document.querySelector('.market-dot');
    return {
      orderBar: document.querySelector('.order-symbol')?.textContent ?? null,
      box: document.querySelector('.symbol-box')?.value ?? null,
      boxDisabled: document.querySelector('.symbol-box')?.disabled ?? null,
      on: dot?.classList.contains('on') ?? false,
      status: dot?.title ?? null,
      touch: document.querySelector('.top-of-book')?.innerText ?? '',
    };`);

async function run() {
  const stand = await startStand(harness, standPath, root, 'dxtrade', { broker: 'dxtrade', source: 'websocket' });
  const { proc, driver, driverProc } = await harness.launch('dxtrade-symbol-switch', {
    extraEnv: { ...stand.env, ORVANE_AUTOMATION: '1' },
  });
  const shot = (name) => screenshot(driver, out, `dxtrade-${name}.png`);

  await harness.check('a symbol switch under a stalled broker takes the new symbol at once', async () => {
    await dismissOverlay(driver);
    await autoConnected(driver);
    await enterSymbol(driver, 'AAPL');
    await until('AAPL live with a book', async () => {
      const s = await shown(driver);
      return s.on && s.orderBar === 'AAPL' && (await marketPanes(driver)).ladderRows > 0;
    }, 30000, 100);

    await stand.post('/fault/dxtrade-stall');
    try {
      const entered = Date.now();
      await enterSymbol(driver, 'MSFT');
      // Every look from the key on: never the box on one symbol and the order bar on another.
      const looks = [];
      const msft = await until('MSFT live from the market-data service', async () => {
        const s = await shown(driver);
        looks.push(s);
        return s.orderBar === 'MSFT' && s.on && (await marketPanes(driver)).ladderRows > 0 ? s : null;
      }, 20000, 20);
      const tookMs = Date.now() - entered;
      const mixed = looks.filter((s) => s.box === 'MSFT' && s.orderBar !== 'MSFT');
      if (mixed.length > 0) throw new Error(`the box read MSFT while the order bar read ${mixed[0].orderBar}`);
      console.log(`symbol switch: MSFT live ${tookMs} ms after Enter, with the broker stalled (${looks.length} looks)`);
      await shot('switched-under-stall');
    } finally {
      await stand.post('/fault/dxtrade-resume');
    }
  });

  await driver.invoke('close_window').catch(() => {});
  await exitOf(proc, 20000).catch(() => proc.kill('SIGKILL'));
  await harness.stopDriver(driver, driverProc);
  await stand.stop();
}

harness.main(run, { limitMs: 200000, root, what: 'symbol switch e2e' });
