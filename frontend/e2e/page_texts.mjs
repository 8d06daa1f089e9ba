// What the main window says where it could say what is not so, checked in the real window against the stand: a
// limit of 0 in the order bar is refused and never reaches the broker, the status bar stops repeating the
// market-data feed's word once its connection is lost, a table cell cut by its column holds its whole text in
// its tooltip, an order's outcome is read whole where it is told, and a key bound anew is listed as what it does.
import { expectEqual, until, WaitFailed } from './harness.mjs';
import { saveSettings } from './settings_dialog.mjs';
import { fakeOrders } from './stand_state.mjs';
import { ESCAPE, choose, clickOn, dismissOverlay, pageText, showOverlay, tableRows, typeInto } from './workstation_page.mjs';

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

// How much of an element's text the trader can read where it stands: cut by its own box, by a box around it
// that clips, or by the window. Measured in the page in one turn, so nothing can change between the parts.
const READ_WHOLE = `const node = document.querySelector(args[0]);
  if (!node || node.hidden || node.offsetParent === null) return { text: null, cut: ['not shown'], lines: 0 };
  const box = node.getBoundingClientRect();
  const cut = [];
  if (node.scrollWidth > node.clientWidth + 1 || node.scrollHeight > node.clientHeight + 1) cut.push('cut by its own box');
  for (let at = node.parentElement; at; at = at.parentElement) {
    if (getComputedStyle(at).overflow === 'visible') continue;
    const r = at.getBoundingClientRect();
    if (box.left < r.left - 1 || box.right > r.right + 1 || box.top < r.top - 1 || box.bottom > r.bottom + 1) cut.push('cut by .' + at.className);
  }
  if (box.left < 0 || box.top < 0 || box.right > innerWidth + 1 || box.bottom > innerHeight + 1) cut.push('outside the window');
  const range = document.createRange();
  range.selectNodeContents(node);
  const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
  return { text: node.textContent, cut, lines };`;

const readWhole = (driver, selector) => driver.run(`${READ_WHOLE}`, selector);

// Each text the element takes from now on, read whole or not at the moment it arrives: the status bar's order
// error goes after 8 s, which a poll on a loaded machine could miss.
const recordReadings = (driver, selector) =>
  driver.run(
    `const node = document.querySelector(args[0]);
    window.__readings ??= {};
    window.__readingObservers ??= {};
    window.__readingObservers[args[0]]?.disconnect();
    const seen = (window.__readings[args[0]] = []);
    const read = () => { ${READ_WHOLE} };
    const observer = new MutationObserver(() => {
      if (node.hidden || node.textContent === '') return;
      if (seen[seen.length - 1]?.text !== node.textContent) seen.push(read());
    });
    observer.observe(node, { childList: true, characterData: true, subtree: true, attributes: true });
    window.__readingObservers[args[0]] = observer;
    return true;`,
    selector,
  );
const readings = (driver, selector) => driver.run(`return window.__readings?.[args[0]] ?? [];`, selector);

async function sizedTo(driver, [width, height]) {
  await driver.windowOp('set_size', { width, height });
  await until(`the window at ${width} x ${height}`, async () =>
    (await driver.run(`return innerWidth + ' x ' + innerHeight;`)) === `${width} x ${height}`,
  );
}

const SIZES = [
  [800, 600],
  [1400, 800],
];
const ORDER_ERROR = `[data-field='orderError']`;
const ALT = '\uE00A';
const BAR_STATUS = `[data-field='orderBarStatus']`;
// The order's own words, after the order bar's "Error: " and the broker error's kind.
const NO_ANSWER_SHOWN =
  /^(Error: )?(HTTP error: )?No answer from the server within 30 s: the order may have been placed; check the orders before sending it again$/;

// `expected`: the text, or a pattern of it where the backend's wording around the order's own words may vary.
const wholeOrThrow = (where, size, reading, expected) => {
  const said = expected instanceof RegExp ? expected.test(reading.text ?? '') : reading.text === expected;
  if (!said || reading.cut.length > 0) {
    throw new Error(`at ${size.join(' x ')} ${where} shows ${JSON.stringify(reading.text)} (${reading.cut.join('; ') || 'whole'}), not ${expected} whole`);
  }
};

// The order bar's refusal of a typed 0, and what the order bar and the status bar say of an order the DXtrade
// server holds unanswered, each read whole at 800 x 600 and at 1400 x 800. One of the stand's configured keys,
// Alt+1 (LIMIT SELL 1), sends the order the status bar tells of.
export async function outcomesReadWhole({ driver, stand, shot, symbol }) {
  const refused = `Error: Limit price must be above 0: BUY ${symbol} at 0`;
  for (const size of SIZES) {
    await sizedTo(driver, size);
    await sendFromOrderBar(driver, { qty: '2', price: '0' });
    const reading = await until(`"${refused}"`, async () => {
      const r = await readWhole(driver, BAR_STATUS);
      return r.text === refused ? r : null;
    });
    wholeOrThrow('the order bar', size, reading, refused);
    await shot(`refused-0-${size.join('x')}`);
  }

  const { bid } = await until('a bid on the page', async () => {
    const text = await pageText(driver, '.top-of-book .bid');
    return /^\d+\.\d\d$/.test(text ?? '') ? { bid: Number(text) } : null;
  });
  const far = (Math.floor(bid * 50) / 100).toFixed(2);
  await stand.post('/fault/dxtrade-stall-orders');
  try {
    for (const size of SIZES) {
      await sizedTo(driver, size);
      await recordReadings(driver, ORDER_ERROR);
      await sendFromOrderBar(driver, { qty: '1', price: far });
      await driver.keys([ALT, '1']);
      // The order request's own time limit is 30 s.
      const bar = await until('the order bar to tell of the unanswered order', async () => {
        const r = await readWhole(driver, BAR_STATUS);
        if (r.text === 'Sent') throw new WaitFailed('the order bar reads Sent');
        return r.text?.startsWith('Error') ? r : null;
      }, 60000, 250);
      wholeOrThrow('the order bar', size, bar, NO_ANSWER_SHOWN);
      const [status] = await until('the status bar to tell of the unanswered hotkey order', async () => {
        const seen = await readings(driver, ORDER_ERROR);
        return seen.length > 0 ? seen : null;
      }, 60000, 250);
      wholeOrThrow('the status bar', size, status, NO_ANSWER_SHOWN);
      console.log(`at ${size.join(' x ')}: the order bar's text in ${bar.lines} lines, the status bar's in ${status.lines}`);
      await shot(`no-answer-${size.join('x')}`);
    }
  } finally {
    await stand.post('/fault/dxtrade-resume');
  }
}

const keyRows = (driver) =>
  driver.run(`return [...document.querySelectorAll('[data-dialog] .settings-keys tbody tr')].map((tr) => {
      const [key, action] = tr.querySelectorAll('input, select');
      return key.value + ':' + action.value;
    });`);

const overlayColumns = (driver) =>
  driver.run(`const out = {};
    for (const col of document.querySelectorAll('[data-overlay] [data-column]')) {
      out[col.dataset.column] = [...col.querySelectorAll('.hotkey-entry')].map((e) =>
        e.querySelector('.hotkey-chip').textContent + ':' + e.querySelector('.hotkey-label').textContent);
    }
    return out;`);

// The trading action LIMIT SELL 4 bound in the Trade Keys tab to o, the default key of toggle_orders: after the
// save the App Keys tab no longer lists o, and the overlay lists o under Trading as what it now does.
export async function keyTakenFromDefault({ driver, shot }) {
  try {
    await keyRowsAndOverlay({ driver, shot });
  } finally {
    if (await driver.run(`return document.querySelector('[data-dialog]')?.hidden === false;`)) await driver.keys(ESCAPE);
    await dismissOverlay(driver);
  }
}

async function keyRowsAndOverlay({ driver, shot }) {
  await driver.keys(ESCAPE);
  await until('the dialog', () => driver.run(`return document.querySelector('[data-dialog]')?.hidden === false;`));
  await clickOn(driver, `//button[@data-tab='trade_keys']`);
  await until('the trading rows', async () => (await keyRows(driver)).length > 0);
  await clickOn(driver, `//button[contains(@class,'settings-add')]`);
  const last = (cls) => `(//div[@data-dialog]//tbody/tr)[last()]//*[contains(@class,'${cls}')]`;
  await typeInto(driver, last('settings-key'), 'o');
  await choose(driver, `(//div[@data-dialog]//tbody/tr)[last()]//select`, 'limit_sell');
  await typeInto(driver, last('settings-qty'), '4');
  await saveSettings(driver);
  const trading = await keyRows(driver);
  if (!trading.includes('o:limit_sell')) throw new Error(`the Trade Keys tab lists ${trading.join(', ')}`);
  await clickOn(driver, `//button[@data-tab='app_keys']`);
  const app = await until('the application rows', async () => {
    const rows = await keyRows(driver);
    return rows.some((r) => r.startsWith('c:')) ? rows : null;
  });
  await shot('app-keys-after-o-taken');
  if (app.some((r) => r.startsWith('o:'))) throw new Error(`the App Keys tab lists ${app.join(', ')} beside o:limit_sell`);
  await driver.keys(ESCAPE);
  await until('the dialog closed', () => driver.run(`return document.querySelector('[data-dialog]')?.hidden === true;`));

  await showOverlay(driver);
  const columns = await until('the overlay with o', async () => {
    const shown = await overlayColumns(driver);
    return (shown.trading ?? []).some((e) => e.startsWith('o:')) ? shown : null;
  });
  await shot('overlay-after-o-taken');
  const o = [...columns.app, ...columns.trading].filter((e) => e.startsWith('o:'));
  expectEqual(o, ['o:Limit Sell (4)'], 'the overlay entries of o');
}
