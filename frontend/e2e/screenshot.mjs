// The README's picture of the main window, made again whenever the page changes: the real orvane2 against the
// stand of fakes, connected to its broker, a symbol entered with its ladder and time and sales moving, a limit
// buy resting below the bid, the positions and orders shown; then one shot of the window.
//
//   node e2e/screenshot.mjs --app PATH --stand PATH --png FILE [--out DIR] [--brokers ibkr|dxtrade]
//        [--width 1400] [--height 900]
import { copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { commandLine, screenshot, until } from './harness.mjs';
import { endStandRun, standRun, startStand } from './stand.mjs';
import {
  autoConnected,
  clickOn,
  dismissOverlay,
  enterSymbol,
  expectMarketMoving,
  pageText,
  tableRows,
  typeInto,
} from './workstation_page.mjs';

const { option, fail } = commandLine(
  'screenshot.mjs --app PATH --stand PATH --png FILE [--out DIR] [--brokers ibkr|dxtrade] [--width W] [--height H]',
);
const png = option('--png');
if (!png) fail();
const width = Number(option('--width') ?? 1400);
const height = Number(option('--height') ?? 900);
const { harness, standPath, out, brokers, root } = standRun('screenshot.mjs', 'orvane2-screenshot-');
const broker = brokers[0];
const SYMBOL = 'AAPL';
// A few resting orders and the positions their take-profit sells close, on every symbol of the stand.
const OPEN_ORDERS = 6;

const run = async () => {
  const stand = await startStand(harness, standPath, root, broker, { broker, source: 'quic', openOrders: OPEN_ORDERS });
  const launched = await harness.launch(broker, { extraEnv: { ...stand.env, ORVANE_AUTOMATION: '1' } });
  const { driver } = launched;
  await harness.check(`${broker}: the main window at ${width} x ${height}, connected, ${SYMBOL} entered`, async () => {
    await driver.windowOp('set_size', { width, height });
    await until('the window size', async () => {
      const size = (await driver.windowOp('inner_size')).value;
      return size.width === width && size.height === height;
    });
    await dismissOverlay(driver);
    await autoConnected(driver);
    await enterSymbol(driver, SYMBOL);
    await until(`${SYMBOL} active`, async () => (await pageText(driver, '.order-symbol')) === SYMBOL, 20000);
    await expectMarketMoving(driver, SYMBOL);
    // Positions and orders are hidden until asked for.
    await driver.keys('o');
    await until('the positions shown', async () => (await tableRows(driver, `[data-pane='positions']`)).length > 0);

    // A limit buy from the order bar, ten cents under the bid: it rests.
    const bid = Number(await pageText(driver, '.top-of-book .bid'));
    const limit = (Math.round(bid * 100) / 100 - 0.1).toFixed(2);
    await clickOn(driver, `//button[contains(@class,'side-button') and text()='BUY']`);
    await typeInto(driver, `//input[contains(@class,'order-qty')]`, '100');
    await typeInto(driver, `//input[contains(@class,'order-price')]`, limit);
    await clickOn(driver, `//button[contains(@class,'send-button')]`);
    await until(`the buy at ${limit} listed`, async () => {
      const rows = await tableRows(driver, `[data-pane='orders']`);
      return rows.some((r) => r[0] === SYMBOL && r.includes(limit));
    }, 20000);
    // The order bar's "Sent" goes after a moment; the prints keep coming meanwhile.
    await until('the order bar quiet', async () => (await pageText(driver, `[data-field='orderBarStatus']`)) === '', 10000);
    await until('the tape full', async () => (await tableRows(driver, '.tape-table')).length >= 12, 30000, 250);
    await screenshot(driver, out, 'main-window.png');
    copyFileSync(join(out, 'main-window.png'), png);
    harness.note(`written: ${png}`);
  });
  await endStandRun(harness, stand, launched);
};

harness.main(run, { limitMs: 240000, root, what: 'screenshot' });
