// The workstation as a trader uses it, against the stand of fakes (orvane-stand): for each broker the real
// orvane2 under Xvfb, driven through its windows by WebKitWebDriver with real clicks and keys. It connects, checks
// the accounts, metrics, positions and orders the page shows against the backend's snapshot, places and cancels
// orders from the order bar and with a hotkey and closes half a position (each seen arriving at the fake through
// the stand's control port), enters a symbol (its search shown), watches the ladder, the statistics line and
// time and sales move over QUIC, the websocket and the tunnel (switched in the settings dialog), works the Short
// Locates panel, and restarts to find the settings it saved. Every view is kept as a screenshot.
//
//   node e2e/workstation.e2e.mjs --app PATH --stand PATH --out DIR [--brokers ibkr,dxtrade]
import { WaitFailed, exitOf, expectEqual, screenshot, until } from './harness.mjs';
import { cutCellsHaveTooltips, depthFeedLostWhileDown, limitOfZeroRefused } from './page_texts.mjs';
import { everyRestingOrderListed } from './resting_orders.mjs';
import { saveSettings } from './settings_dialog.mjs';
import { standRun, startStand } from './stand.mjs';
import { fakeLocates, fakeOrders, fakePositions } from './stand_state.mjs';
import {
  ESCAPE,
  SHIFT,
  autoConnected,
  bookAt,
  choose,
  clickOn,
  dismissOverlay,
  enterSymbol,
  showOverlay,
  expectMarketMoving,
  pageText,
  tableRows,
  touchAtPress,
  typeInto,
  watchTouchAtPress,
  windowWithView,
} from './workstation_page.mjs';

const { harness, standPath, out, brokers, root } = standRun('workstation.e2e.mjs', 'orvane2-workstation-');

const formatPrice = (v) => (typeof v === 'number' ? v.toFixed(2) : '--');
const formatQuantity = (v) => (typeof v !== 'number' ? '--' : Number.isInteger(v) ? String(v) : v.toFixed(2));
const BROKER_LABEL = { ibkr: 'IBKR', dxtrade: 'dxTrade' };
const F2 = '\uE032';
const protocolSelect = `//div[@data-dialog]//label[span[text()='Protocol']]/select`;

// The Short Locates panel's line of a symbol's request.
const locateLine = (symbol) => `//div[contains(@class,'locate-list')]//tr[.//div[contains(@class,'locate-line')]/span[normalize-space()='${symbol}']]`;

// The orders table's row of an order, by its quantity and limit price as the table shows them.
const orderRowXpath = (qty, limit) =>
  `//div[@data-pane='orders']//tr[td[1][normalize-space()='AAPL'] and td[4][normalize-space()='${qty}'] and td[5][normalize-space()='${limit}']]`;

async function bestPrices(driver) {
  const touch = await until('the top of the book', async () => {
    const text = await pageText(driver, '.top-of-book');
    const prices = (text ?? '').match(/\d+\.\d\d/g);
    return prices && prices.length === 2 ? prices.map(Number) : null;
  });
  return { bid: touch[0], ask: touch[1] };
}

// Switches the market-data protocol in the settings dialog's Broker tab and saves; the stand's configuration
// holds the address of every source.
async function switchSource(driver, protocol) {
  await driver.keys(ESCAPE);
  await until('the dialog', () => driver.run(`return document.querySelector('[data-dialog]')?.hidden === false;`));
  await choose(driver, protocolSelect, protocol);
  await saveSettings(driver);
  await driver.keys(ESCAPE);
  await until('the dialog closed', () => driver.run(`return document.querySelector('[data-dialog]')?.hidden === true;`));
}

// The account choice, the metrics bar and the positions and orders tables against the backend's snapshot. They
// are read with the market held, and again until they agree: what the market sent before the pause may still be
// on its way to either.
async function expectBookShown(driver, stand) {
  await stand.whilePaused(() => until('the page to show the snapshot', async () => {
    const { state } = (await driver.invoke('get_trading_state')).value;
    const accounts = await driver.run(`const select = document.querySelector('.account-select');
      return select && !select.hidden ? [...select.options].map((o) => o.value) : [];`);
    expectEqual(accounts, state.accounts.length > 1 ? state.accounts.map((a) => a.id) : [], 'the account choice');
    const metrics = await pageText(driver, '.metrics-bar');
    if (!metrics?.includes(formatPrice(state.metrics?.equity))) throw new Error(`the metrics bar reads ${metrics}`);
    const positions = (await tableRows(driver, `[data-pane='positions']`)).filter((r) => r.length === 5);
    const held = (p) => `${p.symbol} ${formatQuantity(p.quantity)}`;
    expectEqual(positions.map((r) => `${r[0]} ${r[1]}`).sort(), state.positions.map(held).sort(), 'the positions shown');
    const orders = (await tableRows(driver, `[data-pane='orders']`)).filter((r) => r.length === 10);
    const listed = new Set(orders.map((r) => `${r[0]} ${r[1]} ${r[3]}`));
    for (const o of state.orders) {
      if (!listed.has(`${o.instrument} ${o.side} ${formatQuantity(o.quantity)}`)) throw new Error(`order ${JSON.stringify(o)} is not listed`);
    }
    return true;
  }));
}

async function brokerRun(broker) {
  const check = (name, fn) => harness.check(`${broker}: ${name}`, fn);
  const stand = await startStand(harness, standPath, root, broker, { broker, source: 'quic' });
  const extraEnv = { ...stand.env, ORVANE_AUTOMATION: '1' };
  const { proc, driver, driverProc } = await harness.launch(`${broker}-1`, { extraEnv });
  const main = await driver.handle();
  const shot = (name) => screenshot(driver, out, `${broker}-${name}.png`);
  let connected = false;

  // The toolbar's connect is the same page code for either broker; a DXtrade connect spends most of 20 s
  // waiting out its first burst, so only the IBKR run connects a second time.
  const reconnect = broker === 'ibkr';
  await check(`connected at start${reconnect ? ', then disconnected and connected again from the toolbar' : ''}`, async () => {
    await showOverlay(driver);
    await shot('hotkey-overlay');
    await dismissOverlay(driver);
    await autoConnected(driver);
    if (!reconnect) {
      connected = true;
      return;
    }
    await clickOn(driver, `//button[contains(@class,'connect-button')]`);
    await until('the broker disconnected', async () => (await pageText(driver, '.connect-button')) === `Connect ${BROKER_LABEL[broker]}`);
    await clickOn(driver, `//button[contains(@class,'connect-button')]`);
    await until('the broker connected', async () => (await pageText(driver, '.connect-button')) === 'Disconnect', 30000);
    connected = true;
  });
  if (!connected) return;

  await check('accounts, metrics, positions and orders shown as the backend holds them', async () => {
    await driver.keys('o');
    await expectBookShown(driver, stand);
    await shot('main-connected');
  });

  await check('a symbol entered is searched and its market moves over QUIC', async () => {
    await driver.switchTo(main);
    await enterSymbol(driver, ' aapl ');
    await until('AAPL active', async () => (await pageText(driver, '.order-symbol')) === 'AAPL', 20000);
    await expectMarketMoving(driver, 'QUIC', { protocol: 'QUIC' });
    const found = (await driver.invoke('search_symbol', { query: 'AAPL' })).value;
    // The page's own search may still be on its way.
    await until('the borrow badge after the search', async () => {
      const badge = await driver.run(`const b = document.querySelector('.borrow-badge'); return b && !b.hidden ? b.innerText : null;`);
      expectEqual(badge, found?.borrow_status || null, 'the borrow badge after the search');
      return true;
    });
    await shot('main-quic');
  });

  await check("the limit bands are the active symbol's, after a move from TSLA to AAPL", async () => {
    await driver.switchTo(main);
    const bands = () =>
      driver.run(`const line = document.querySelector('.limit-band');
        if (!line || line.offsetParent === null) return null;
        const prices = line.innerText.match(/\\d+\\.\\d\\d/g);
        return prices && prices.length === 2 ? prices.map(Number) : null;`);
    await enterSymbol(driver, 'TSLA');
    await until('TSLA active', async () => (await pageText(driver, '.order-symbol')) === 'TSLA', 20000);
    const [tslaUp, tslaDown] = await until('the TSLA bands', bands, 20000);
    await enterSymbol(driver, 'AAPL');
    await until('AAPL active', async () => (await pageText(driver, '.order-symbol')) === 'AAPL', 20000);
    const { bid, ask } = await bestPrices(driver);
    const ofAapl = (shown) => shown !== null && !(shown[0] === tslaUp && shown[1] === tslaDown) && shown[1] < bid && ask < shown[0];
    await until(`bands around AAPL at ${bid}/${ask}`, async () => ofAapl(await bands()), 20000);
    // A late update of the symbol left behind, delivered the way the shell delivers every event.
    await driver.run(
      `window.dispatchEvent(new CustomEvent('orvane-ipc', { detail: { event: 'luld-update', target: 'main',
        payload: { symbol: 'TSLA', limit_up: args[0], limit_down: args[1], indicator: null } } }));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`,
      tslaUp,
      tslaDown,
    );
    const shown = await bands();
    if (!ofAapl(shown)) throw new Error(`AAPL at ${bid}/${ask} shows the bands ${shown}; TSLA's are ${tslaUp}/${tslaDown}`);
    await shot('luld-after-symbol-switch');
  });

  await check('a limit of 0 is refused with "Limit price must be above 0" and nothing is sent', () =>
    limitOfZeroRefused({ driver, stand, broker, shot, symbol: 'AAPL' }),
  );

  await check('an order placed from the order bar reaches the fake and is cancelled from its row', async () => {
    const { bid } = await bestPrices(driver);
    const limit = formatPrice(Math.floor(bid * 90) / 100);
    await clickOn(driver, `//button[contains(@class,'side-button') and text()='BUY']`);
    await choose(driver, `//select[contains(@class,'order-type')]`, 'LIMIT');
    await typeInto(driver, `//input[contains(@class,'order-qty')]`, '7');
    await typeInto(driver, `//input[contains(@class,'order-price')]`, limit);
    await clickOn(driver, `//button[contains(@class,'send-button')]`);
    await until('"Sent"', async () => {
      const status = await pageText(driver, `[data-field='orderBarStatus']`);
      if (status?.startsWith('Error')) throw new WaitFailed(`the order bar reads ${status}`);
      return status === 'Sent';
    });
    const atFake = await until('the order at the fake', async () =>
      fakeOrders(await stand.state(), broker).find((o) => o.symbol === 'AAPL' && o.quantity === 7 && o.price === Number(limit) && o.working),
    );
    await clickOn(driver, `${orderRowXpath('7', limit)}//button[text()='Cancel']`);
    await until('the order cancelled at the fake', async () =>
      fakeOrders(await stand.state(), broker).some((o) => o.id === atFake.id && o.cancelled),
    );
    await until('the row final', async () => {
      const row = await tableRows(driver, `[data-pane='orders']`);
      return row.some((r) => r[3] === '7' && r[4] === limit && /CANCEL/.test(r[7]));
    });
  });

  if (broker === 'dxtrade') {
    await check('five limit buys sent together all rest, and the table and the snapshot hold every one', () =>
      everyRestingOrderListed({ driver, stand, broker, shot }),
    );
  }

  // The market is held from before the key until the order is cancelled: a moving one could fill the order
  // first, and its row's Cancel button would go.
  await check('a hotkey places a limit buy at the best bid', async () => {
    await driver.switchTo(main);
    await stand.whilePaused(async (touch) => {
      await bookAt(driver, touch.AAPL);
      const before = new Set(fakeOrders(await stand.state(), broker).map((o) => o.id));
      await watchTouchAtPress(driver);
      await driver.keys([SHIFT, '1']);
      const priced = await touchAtPress(driver);
      const placed = await until('the hotkey order at the fake', async () =>
        fakeOrders(await stand.state(), broker).find((o) => !before.has(o.id) && o.symbol === 'AAPL'),
      );
      expectEqual([placed.side, placed.quantity, placed.type, placed.price, placed.working], ['BUY', 1, 'LIMIT', priced.bid, true],
        `the hotkey order on a bid of ${priced.bid}`);
      await clickOn(driver, `${orderRowXpath('1', formatPrice(placed.price))}//button[text()='Cancel']`);
      await until('the hotkey order cancelled', async () =>
        fakeOrders(await stand.state(), broker).some((o) => o.id === placed.id && o.cancelled),
      );
    });
  });

  await check('a hotkey limit with an offset goes out as the decimal the trader would write', async () => {
    await driver.switchTo(main);
    await stand.whilePaused(async (touch) => {
      await bookAt(driver, touch.AAPL);
      // An offset whose plain binary difference with this ask is not a decimal, as 250.04 - 0.05 is not.
      const { ask } = touch.AAPL;
      const cents = Array.from({ length: 99 }, (_, i) => (i + 1) / 100);
      const offset = cents.find((o) => ask - o > 0 && ask - o !== Number((ask - o).toFixed(2))) ?? 0.05;
      const configured = (await driver.invoke('get_hotkeys')).value.filter((b) => b.key !== 'F2');
      const saved = await driver.invoke('save_hotkeys', {
        hotkeys: [...configured, { key: 'F2', action: 'limit_sell', quantity: 3, price_offset: offset }],
      });
      expectEqual(saved.ok, true, 'save_hotkeys');
      // The overlay reads the bindings again as it shows, and lists them once read: the key is pressed only
      // after the page holds the new binding.
      await showOverlay(driver);
      await until('the new F2 binding on the overlay', () =>
        driver.run(`return [...document.querySelectorAll('[data-overlay] .hotkey-entry')].some((e) =>
          e.querySelector('.hotkey-chip')?.textContent === 'F2' && e.querySelector('.hotkey-label')?.textContent.includes('+' + ${JSON.stringify(String(offset))}));`),
      );
      await dismissOverlay(driver);
      const before = new Set(fakeOrders(await stand.state(), broker).map((o) => o.id));
      await watchTouchAtPress(driver);
      await driver.keys(F2);
      const priced = await touchAtPress(driver);
      const placed = await until('the offset hotkey order at the fake', async () =>
        fakeOrders(await stand.state(), broker).find((o) => !before.has(o.id) && o.symbol === 'AAPL'),
      );
      const limit = Number((priced.ask - offset).toFixed(2));
      // With the market held, a sell rests unless it reaches the bid.
      expectEqual([placed.side, placed.quantity, placed.price, placed.working], ['SELL', 3, limit, limit > priced.bid],
        `the order of F2 on ${priced.bid}/${priced.ask}, the ask less ${offset}`);
      if (!placed.working) return;
      // DXtrade reports a sell's quantity as negative.
      const row = `//div[@data-pane='orders']//tr[td[1][normalize-space()='AAPL'] and td[4][normalize-space()='3' or normalize-space()='-3']
        and td[5][normalize-space()='${formatPrice(limit)}']]`;
      await clickOn(driver, `${row}//button[text()='Cancel']`);
      await until('the offset hotkey order cancelled', async () =>
        fakeOrders(await stand.state(), broker).some((o) => o.id === placed.id && o.cancelled),
      );
    });
  });

  await check('half a position closed with the close-half key', async () => {
    const positionOf = async () => fakePositions(await stand.state(), broker).find((p) => p.symbol === 'AAPL')?.quantity ?? 0;
    if ((await positionOf()) < 2) {
      await choose(driver, `//select[contains(@class,'order-type')]`, 'MARKET');
      await typeInto(driver, `//input[contains(@class,'order-qty')]`, '10');
      await clickOn(driver, `//button[contains(@class,'send-button')]`);
      await until('the bought position', async () => (await positionOf()) >= 2);
    }
    // The close goes out at the bid the page shows: with the market held and the page's book as it stands, it
    // fills as it reaches the fake.
    await stand.whilePaused(async (touch) => {
      await bookAt(driver, touch.AAPL);
      const held = await positionOf();
      // The page must know the position before the key: the close reads it from the snapshot.
      await until('the position on the page', async () =>
        (await tableRows(driver, `[data-pane='positions']`)).some((r) => r[0] === 'AAPL' && r[1] === String(held)),
      );
      await driver.keys([SHIFT, 'c']);
      // Half of an odd position rounds up: the close never leaves more than half standing.
      await until('half of it closed at the fake', async () => (await positionOf()) === held - Math.ceil(held / 2), 20000);
    });
    const error = await pageText(driver, `[data-field='orderError']`);
    if (error) throw new Error(`the status bar reads ${error}`);
    await expectBookShown(driver, stand);
    await shot('main-after-trades');
  });

  await check('a cell of the positions and orders tables holds its whole text in its tooltip', () => cutCellsHaveTooltips({ driver }));

  await check('the market moves over the websocket, switched in the settings dialog', async () => {
    await driver.switchTo(main);
    await switchSource(driver, 'ws');
    await expectMarketMoving(driver, 'websocket', { protocol: 'WS' });
    await shot('main-websocket');
  });

  // The market-data feed is the same whichever broker trades: one run is enough.
  if (broker === 'dxtrade') {
    await check('a lost websocket feed says "Depth feed lost" until the feed speaks again', () => depthFeedLostWhileDown({ driver, stand, shot }));
  }

  await check('the market moves over the tunnel', async () => {
    await switchSource(driver, 'quic-tunnel');
    await expectMarketMoving(driver, 'tunnel', { protocol: 'QUIC-TUNNEL' });
    await shot('main-tunnel');
  });

  await check('the Positions & Orders panel lists the orders as the main window does', async () => {
    await driver.switchTo(main);
    const orderLines = async (table) =>
      (await tableRows(driver, table))
        .filter((r) => r.length === 10)
        .map((r) => [r[0], r[1], r[3], r[4], r[7]].join(' '))
        .sort();
    // With the market held and what it sent before the pause on the page (its book as it stands), no snapshot
    // arrives to mend what the panel drew from its start-up reads. The main window gives its panes up to the
    // panel, so it is read first.
    await stand.whilePaused(async (touch) => {
      await bookAt(driver, touch.AAPL);
      const inMain = await orderLines(`[data-pane='orders']`);
      await driver.keys('t');
      await windowWithView(driver, '?view=detached');
      await until('the orders of the main window in the panel', async () => {
        expectEqual(await orderLines('.orders-half'), inMain, 'the orders in the panel');
        return true;
      });
      await shot('positions-orders-panel');
    });
    await driver.switchTo(main);
    await driver.keys('t');
  });

  await check('the Short Locates panel', async () => {
    await driver.switchTo(main);
    await driver.keys('l');
    await windowWithView(driver, '?view=locator');
    await typeInto(driver, `//input[contains(@class,'locate-symbol')]`, 'tsla');
    await typeInto(driver, `//input[contains(@class,'locate-qty')]`, '300');
    if (broker === 'ibkr') {
      // Interactive Brokers has no locate desk: no destination, so nothing can be requested.
      const form = await driver.run(`return [[...document.querySelector('.locate-destination').options].map((o) => o.textContent).join(),
        document.querySelector('.locate-request').disabled];`);
      expectEqual(form, ['No destinations', true], 'the request form without destinations');
    } else {
      await clickOn(driver, `//button[contains(@class,'locate-request')]`);
      await until('a quoted offer', async () => (await pageText(driver, '.locate-list'))?.includes('QUOTED'), 20000);
      await clickOn(driver, `${locateLine('TSLA')}//button[contains(@class,'locate-accept')]`);
      await until('the offer accepted', async () => /ACCEPT|FILLED|APPROVED/.test(await pageText(driver, '.locate-list')));
      const held = async (symbol) => fakeLocates(await stand.state()).find((l) => l.symbol === symbol && l.quantity === 300)?.state;
      await until('the acceptance at the fake', async () => /ACCEPTED|FILLED/.test(await held('TSLA')));
      await typeInto(driver, `//input[contains(@class,'locate-symbol')]`, 'msft');
      await clickOn(driver, `//button[contains(@class,'locate-request')]`);
      await until('a second offer', async () => (await pageText(driver, '.locate-list'))?.includes('QUOTED'), 20000);
      await clickOn(driver, `${locateLine('MSFT')}//button[contains(@class,'locate-decline')]`);
      await until('the offer declined', async () => /DECLINE|CANCEL/.test(await pageText(driver, '.locate-list')));
      await until('the refusal at the fake', async () => (await held('MSFT')) === 'DECLINED');
    }
    await shot('short-locates-panel');
    await driver.switchTo(main);
    await driver.keys('l');
  });

  await check('the settings dialog', async () => {
    await driver.switchTo(main);
    await driver.keys(ESCAPE);
    await until('the dialog', () => driver.run(`return document.querySelector('[data-dialog]')?.hidden === false;`));
    await shot('settings-dialog');
    await driver.keys(ESCAPE);
  });

  await check('the window closes and the app ends with status 0', async () => {
    await driver.invoke('close_window').catch(() => {});
    expectEqual(await exitOf(proc, 20000), { code: 0, signal: null }, 'exit');
  });
  await harness.stopDriver(driver, driverProc);

  const second = await harness.launch(`${broker}-2`, { extraEnv });
  await check('after a restart the start-up overlay goes by itself, after the configured 5 s and not 60', async () => {
    // Nothing presses a key here: with the 60 s default in force the overlay would still be up.
    const goneAt = await until(
      'the start overlay gone by itself',
      () => second.driver.run(`return document.querySelector('[data-overlay]') === null ? performance.now() : null;`),
      40000,
      250,
    );
    console.log(`${broker}: the start-up overlay was gone ${(goneAt / 1000).toFixed(1)} s into the page`);
    await screenshot(second.driver, out, `${broker}-after-start-overlay.png`);
  });
  await check('after a restart the market-data source saved is in force', async () => {
    const settings = (await second.driver.invoke('get_l2_settings')).value;
    expectEqual(settings.protocol, 'quic-tunnel', 'the saved source');
    await second.driver.keys(ESCAPE);
    await until('the protocol in the dialog', () =>
      second.driver.run(`return document.evaluate(args[0], document, null, 9, null).singleNodeValue?.value === 'quic-tunnel';`, protocolSelect),
    );
    await second.driver.keys(ESCAPE);
    await enterSymbol(second.driver, 'MSFT');
    await expectMarketMoving(second.driver, 'tunnel after the restart', { protocol: 'QUIC-TUNNEL' });
  });
  await second.driver.invoke('close_window').catch(() => {});
  await exitOf(second.proc, 20000).catch(() => second.proc.kill('SIGKILL'));
  await harness.stopDriver(second.driver, second.driverProc);
  await stand.stop();
}

harness.main(
  async () => {
    for (const broker of brokers) await brokerRun(broker);
  },
  { limitMs: 230000, root, what: 'workstation e2e' },
);
