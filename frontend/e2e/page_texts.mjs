// What the main window says where it could say what is not so, checked in the real window against the stand: a
// limit of 0 in the order bar is refused and never reaches the broker, the status bar stops repeating the
// market-data feed's word once its connection is lost, and a table cell cut by its column holds its whole text
// in its tooltip.
import { until, WaitFailed } from './harness.mjs';
import { fakeOrders } from './stand_state.mjs';
import { choose, clickOn, pageText, tableRows, typeInto } from './workstation_page.mjs';

const orderBarStatus = (driver) => pageText(driver, `[data-field='orderBarStatus']`);

async function sendFromOrderBar(driver, { qty, price }) {
  await clickOn(driver, `//button[contains(@class,'side-button') and text()='BUY']`);
  await choose(driver, `//select[contains(@class,'order-type')]`, 'LIMIT');
  await typeInto(driver, `//input[contains(@class,'order-qty')]`, qty);
  await typeInto(driver, `//input[contains(@class,'order-price')]`, price);
  await clickOn(driver, `//button[contains(@class,'send-button')]`);
}

// BUY LMT 2 at 0 from the order bar, and the same order without its limit straight to the backend (what the
// page's bridge makes of a NaN): both refused, and nothing at the fake. A marker order sent after them shows that
// nothing went out before it: each broker takes one client's orders in the order they were sent.
export async function limitOfZeroRefused({ driver, stand, broker, shot, symbol }) {
  const before = new Set(fakeOrders(await stand.state(), broker).map((o) => o.id));
  await sendFromOrderBar(driver, { qty: '2', price: '0' });
  const refused = `Error: Limit price must be above 0: BUY ${symbol} at 0`;
  await until(`"${refused}"`, async () => {
    const status = await orderBarStatus(driver);
    if (status === 'Sent' || status === 'Sending...') throw new WaitFailed(`the order bar reads ${status}`);
    return status === refused;
  });
  await shot('limit-of-zero-refused');
  const noLimit = await driver.invoke('place_order', { symbol, side: 'BUY', orderType: 'LIMIT', quantity: 2, price: null, tif: 'DAY' });
  if (noLimit.ok || noLimit.error !== 'Limit price required for LIMIT orders') {
    throw new Error(`a LIMIT order without a limit was answered ${JSON.stringify(noLimit)}`);
  }

  const { bid } = await until('a bid on the page', async () => {
    const text = await pageText(driver, '.top-of-book .bid');
    return /^\d+\.\d\d$/.test(text ?? '') ? { bid: Number(text) } : null;
  });
  const marker = (Math.floor(bid * 50) / 100).toFixed(2);
  await sendFromOrderBar(driver, { qty: '2', price: marker });
  await until('"Sent" for the marker', async () => (await orderBarStatus(driver)) === 'Sent');
  const arrived = await until('the marker at the fake', async () => {
    const fresh = fakeOrders(await stand.state(), broker).filter((o) => !before.has(o.id));
    return fresh.some((o) => o.price === Number(marker)) ? fresh : null;
  });
  const others = arrived.filter((o) => o.price !== Number(marker));
  if (others.length > 0) throw new Error(`orders reached the fake besides the marker: ${JSON.stringify(others)}`);
  const row = `//div[@data-pane='orders']//tr[td[1][normalize-space()='${symbol}'] and td[4][normalize-space()='2']
    and td[5][normalize-space()='${marker}']]`;
  await clickOn(driver, `${row}//button[text()='Cancel']`);
  const markerId = arrived[0].id;
  await until('the marker cancelled at the fake', async () =>
    fakeOrders(await stand.state(), broker).some((o) => o.id === markerId && o.cancelled),
  );
}

// With the websocket service down, the status bar says the feed is lost beside "L2: OFF", not the feed's own
// "Depth subscription active"; once the service is back, the feed's word returns with level 2.
export async function depthFeedLostWhileDown({ driver, stand, shot }) {
  const bar = () => pageText(driver, '.status-bar');
  await until('the feed speaking over the websocket', async () => (await bar())?.includes('Depth subscription active'), 30000);
  await stand.post('/fault/websocket-down');
  try {
    await until('"Depth feed lost" beside "L2: OFF"', async () => {
      const text = (await bar()) ?? '';
      return text.includes('L2: OFF') && text.includes('Depth feed lost') && !text.includes('Depth subscription active');
    }, 30000);
    await shot('depth-feed-lost');
  } finally {
    await stand.post('/fault/websocket-up');
  }
  // The client tries again on its own every few seconds.
  await until('level 2 and the feed back', async () => {
    const text = (await bar()) ?? '';
    return !text.includes('L2: OFF') && text.includes('Depth subscription active') && !text.includes('Depth feed lost');
  }, 40000, 250);
}

// Every text cell of the Positions and Orders tables carries its whole text as its tooltip, so a cell its column
// cuts (a long symbol, "STOP_LIMIT" in a narrow window) can still be read whole.
export async function cutCellsHaveTooltips({ driver }) {
  const orders = (await tableRows(driver, `[data-pane='orders']`)).filter((r) => r.length === 10);
  if (orders.length === 0) throw new Error('the orders table lists no orders');
  const found = await driver.run(`const out = { cells: 0, cut: 0, wrong: [] };
    for (const pane of ['positions', 'orders']) {
      for (const tr of document.querySelectorAll('[data-pane="' + pane + '"] tbody tr')) {
        if (tr.offsetParent === null || tr.cells.length < 5) continue;
        for (const td of [...tr.cells].slice(0, tr.cells.length - 1)) {
          const shown = (td.firstChild?.textContent ?? '').trim();
          if (shown === '') continue;
          out.cells += 1;
          if (td.scrollWidth > td.clientWidth) out.cut += 1;
          if (td.title !== shown) out.wrong.push(pane + ': "' + shown + '" has the tooltip "' + td.title + '"');
        }
      }
    }
    return out;`);
  if (found.wrong.length > 0) throw new Error(`cells without their whole text as tooltip: ${found.wrong.slice(0, 5).join('; ')}`);
  console.log(`tooltips: ${found.cells} cells, ${found.cut} of them cut by their column, each holds its text`);
}
