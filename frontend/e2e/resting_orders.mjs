// Orders sent together from the page all rest at the fake, and the orders table and the backend's snapshot hold
// every one of them until they are cancelled from their rows.
import { until } from './harness.mjs';
import { fakeOrders } from './stand_state.mjs';
import { bookAt, clickOn, tableRows } from './workstation_page.mjs';

const formatPrice = (v) => v.toFixed(2);

// The orders table's row of a resting order, by its quantity and limit price as the table shows them.
const rowXpath = (symbol, qty, limit) =>
  `//div[@data-pane='orders']//tr[td[1][normalize-space()='${symbol}'] and td[4][normalize-space()='${qty}'] and td[5][normalize-space()='${limit}']]`;

export async function everyRestingOrderListed({ driver, stand, broker, shot, symbol = 'AAPL', count = 5 }) {
  // The market is held so that nothing fills or moves the rows while they are read.
  await stand.whilePaused(async (touch) => {
    await bookAt(driver, touch[symbol]);
    const before = new Set(fakeOrders(await stand.state(), broker).map((o) => o.id));
    // Half the bid: they rest. Quantities tell them apart in the table.
    const limit = Math.floor(touch[symbol].bid * 50) / 100;
    const quantities = Array.from({ length: count }, (_, i) => 11 + i);
    const answers = await driver.run(
      `return Promise.all(args[0].map((quantity) => window.__ORVANE_IPC__.post({ kind: 'invoke', cmd: 'place_order',
         args: { symbol: args[1], side: 'BUY', orderType: 'LIMIT', quantity, price: args[2], stopPrice: null, tif: 'DAY' } })));`,
      quantities, symbol, limit,
    );
    const refused = answers.filter((a) => !a?.ok);
    if (refused.length > 0) throw new Error(`orders refused: ${JSON.stringify(refused)}`);
    const resting = await until(`the ${count} orders resting at the fake`, async () => {
      const mine = fakeOrders(await stand.state(), broker).filter((o) => !before.has(o.id) && o.working);
      return mine.length === count ? mine : null;
    });

    const heldIn = (state) => state.orders
      .filter((o) => o.instrument === symbol && o.limitPrice === limit && o.status === 'WORKING')
      .map((o) => Math.abs(o.quantity))
      .sort((a, b) => a - b);
    const listed = async () => (await tableRows(driver, `[data-pane='orders']`))
      .filter((r) => r.length === 10 && r[0] === symbol && r[4] === formatPrice(limit) && /WORKING/.test(r[7]))
      .map((r) => Number(r[3]))
      .sort((a, b) => a - b);
    await until(`all ${count} in the snapshot and the orders table`, async () => {
      const { state } = (await driver.invoke('get_trading_state')).value;
      const held = heldIn(state);
      const shown = await listed();
      if (held.join() !== quantities.join() || shown.join() !== quantities.join()) {
        throw new Error(`the snapshot holds ${held.join() || 'none'}, the table lists ${shown.join() || 'none'}, of ${quantities.join()}`);
      }
      return true;
    }, 20000);
    await shot('every-resting-order');

    for (const q of quantities) await clickOn(driver, `${rowXpath(symbol, String(q), formatPrice(limit))}//button[text()='Cancel']`);
    await until('every one cancelled at the fake', async () => {
      const now = fakeOrders(await stand.state(), broker);
      return resting.every((r) => now.some((o) => o.id === r.id && o.cancelled));
    });
    await until('none of them working in the snapshot', async () =>
      heldIn((await driver.invoke('get_trading_state')).value.state).length === 0,
    );
  });
}
