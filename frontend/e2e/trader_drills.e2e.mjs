// A day trader's drills in the real window, against the stand of fakes, for each broker: the real orvane2 under
// Xvfb, worked with real clicks and keys, and what reached the fake read from the stand's control port.
//   - A limit of 0 typed in the order bar is refused on the page, and nothing reaches the broker.
//   - A limit close rests working; Disconnect, Connect, and Shift+X (close the position) must not send a second
//     close beside it: the position ends flat, never turned round.
//   - DXtrade: a close whose order request the server holds unanswered is told as unknown and stays counted, so
//     a second Shift+X sends nothing, and once the server carries it out the position is flat; the same across
//     a Disconnect and Connect made while the server holds it.
//   - IBKR: after that reconnect the close is the earlier connection's, another API client to TWS: it is shown
//     and counted, its Cancel here is refused, and once cancelled in TWS the next refresh no longer lists it.
//   - IBKR: a working order that TWS's listing leaves out turns NOT LISTED on R; once TWS reports it again it is
//     working again on the page, with its Cancel, and the Cancel goes out.
// Every step is kept as a screenshot.
//
//   node e2e/trader_drills.e2e.mjs --app PATH --stand PATH --out DIR [--brokers ibkr,dxtrade]
import { WaitFailed, exitOf, screenshot, until } from './harness.mjs';
import { standRun, startStand } from './stand.mjs';
import { fakeOrders, fakePositions } from './stand_state.mjs';
import {
  SHIFT,
  autoConnected,
  bookAt,
  choose,
  clickOn,
  dismissOverlay,
  enterSymbol,
  pageText,
  shownTouch,
  tableRows,
  typeInto,
} from './workstation_page.mjs';

const { harness, standPath, out, brokers, root } = standRun('trader_drills.e2e.mjs', 'orvane2-drills-');

const SYMBOL = 'AAPL';
const BROKER_LABEL = { ibkr: 'IBKR', dxtrade: 'dxTrade' };
const ORDER_ERROR = `[data-field='orderError']`;
const BAR_STATUS = `[data-field='orderBarStatus']`;
const CONNECT_BUTTON = `//button[contains(@class,'connect-button')]`;
// The refusal of a close that the orders already working on the position leave nothing to.
const NOTHING_LEFT = new RegExp(`^Nothing left to close for ${SYMBOL}: `);
const NOTHING_LEFT_FOR_WORKING = new RegExp(`^Nothing left to close for ${SYMBOL}: .*working.*cancel`, 'i');
// IBKR: TWS lets only the client that placed an order cancel it, and each connection is another client.
const CANCEL_REFUSED = new RegExp(
  `^Cancel ${SYMBOL} failed: order \\d+ was placed by API client \\d+ \\(an earlier connection of this program, or another program\\); TWS lets only that client cancel it: cancel it in TWS$`,
);
const ROW_ERROR = `[data-pane='orders'] [data-field='rowError']`;
// A close through the order path that got no answer: the order's own words, or the close's.
const UNANSWERED = /No answer from the server within 30 s: the (order may have been placed|close may have been carried out)/;

const describe = (orders) =>
  orders.map((o) => `${o.side} ${o.quantity} ${o.type}${o.price ? ` @ ${o.price}` : ''} (${o.status})`).join(', ') || 'nothing';
const formatPrice = (v) => v.toFixed(2);

// Every text the element shows from now on, in order, kept in the page: a text shown for a moment ("Sent"
// lasts 2 s, an error 8 s) is not missed by a poll that a loaded machine slows down.
const recordTexts = (driver, selector) =>
  driver.run(
    `const node = document.querySelector(args[0]);
    if (!node) throw new Error('no ' + args[0] + ' on the page');
    window.__drillTexts ??= {};
    window.__drillObservers ??= {};
    window.__drillObservers[args[0]]?.disconnect();
    const seen = (window.__drillTexts[args[0]] = []);
    const observer = new MutationObserver(() => {
      const text = node.hidden ? '' : node.textContent;
      if (text !== '' && seen[seen.length - 1] !== text) seen.push(text);
    });
    observer.observe(node, { childList: true, characterData: true, subtree: true, attributes: true });
    window.__drillObservers[args[0]] = observer;
    return true;`,
    selector,
  );
const textsSeen = (driver, selector) => driver.run(`return window.__drillTexts?.[args[0]] ?? [];`, selector);

async function brokerRun(broker) {
  const check = (name, fn) => harness.check(`${broker}: ${name}`, fn);
  const stand = await startStand(harness, standPath, root, `drills-${broker}`, { broker, source: 'quic' });
  const { proc, driver, driverProc } = await harness.launch(`drills-${broker}`, { extraEnv: { ...stand.env, ORVANE_AUTOMATION: '1' } });
  const shot = (name) => screenshot(driver, out, `${broker}-${name}.png`);

  const symbolOrders = async () => fakeOrders(await stand.state(), broker).filter((o) => o.symbol === SYMBOL);
  const fakePosition = async () => fakePositions(await stand.state(), broker).find((p) => p.symbol === SYMBOL)?.quantity ?? 0;
  // What the position comes to once every order working on it fills.
  const projectedPosition = async () =>
    (await fakePosition()) + (await symbolOrders()).filter((o) => o.working).reduce((sum, o) => sum + (o.side === 'BUY' ? o.quantity : -o.quantity), 0);
  const pagePosition = async () => {
    const row = (await tableRows(driver, `[data-pane='positions']`)).find((r) => r.length === 5 && r[0] === SYMBOL);
    return row ? Number(row[1]) : 0;
  };
  const orderRow = (quantity, limit) =>
    `//div[@data-pane='orders']//tr[td[1][normalize-space()='${SYMBOL}'] and (td[4][normalize-space()='${quantity}'] or td[4][normalize-space()='-${quantity}'])
      and td[5][normalize-space()='${formatPrice(limit)}']]`;
  const heldAtFake = async () => (await stand.state()).dxtrade?.orders_held ?? 0;
  // A row's Cancel button is shown while the page holds the order as working.
  const workingOnPage = (quantity, limit) =>
    driver.run(`const button = document.evaluate(args[0], document, null, 9, null).singleNodeValue;
      return !!button && button.offsetParent !== null;`, `${orderRow(quantity, limit)}//button[text()='Cancel']`);

  // The status bar's error slot clears 8 s after a text is set; the next text is looked for once it is empty,
  // so that the same text set again is seen as new.
  async function pressShiftX() {
    await until('the status bar without an error', async () => !(await pageText(driver, ORDER_ERROR)), 20000);
    await recordTexts(driver, ORDER_ERROR);
    await driver.keys([SHIFT, 'x']);
  }
  const errorShown = (pattern, what, timeoutMs) =>
    until(what, async () => (await textsSeen(driver, ORDER_ERROR)).find((t) => pattern.test(t)), timeoutMs);

  async function positionSeen(quantity) {
    await until(`the fake at ${quantity} ${SYMBOL}`, async () => (await fakePosition()) === quantity, 20000);
    await until(`the page at ${quantity} ${SYMBOL}`, async () => (await pagePosition()) === quantity, 20000);
  }

  // Through the order bar, with real clicks: a market order fills at once at the stand.
  async function buyFromBar(quantity) {
    const held = await fakePosition();
    await clickOn(driver, `//button[contains(@class,'side-button') and text()='BUY']`);
    await choose(driver, `//select[contains(@class,'order-type')]`, 'MARKET');
    await typeInto(driver, `//input[contains(@class,'order-qty')]`, String(quantity));
    await recordTexts(driver, BAR_STATUS);
    await clickOn(driver, `//button[contains(@class,'send-button')]`);
    await until('"Sent"', async () => {
      const said = (await textsSeen(driver, BAR_STATUS)).find((t) => t === 'Sent' || t.startsWith('Error'));
      if (said?.startsWith('Error')) throw new WaitFailed(`the order bar reads ${said}`);
      return said;
    });
    await positionSeen(held + quantity);
  }

  // What an earlier drill that failed left at the fake (a working order, a position) is undone through the
  // page's own calls, so that each drill starts from a flat account; on IBKR a working order is cancelled in TWS,
  // as one an earlier connection placed can only be.
  async function startFlat() {
    for (const o of (await symbolOrders()).filter((o) => o.working)) {
      harness.note(`${broker}: cancelling ${describe([o])}, left working by an earlier drill`);
      if (broker === 'ibkr') await stand.post(`/tws/cancel?order=${o.id}`);
      else await driver.invoke('cancel_order', { orderChainId: o.id });
    }
    await until('no order working at the fake', async () => !(await symbolOrders()).some((o) => o.working));
    const held = await fakePosition();
    if (held !== 0) {
      harness.note(`${broker}: flattening ${held} ${SYMBOL}, left by an earlier drill`);
      await driver.invoke('place_order', {
        symbol: SYMBOL, side: held > 0 ? 'SELL' : 'BUY', orderType: 'MARKET', quantity: Math.abs(held), price: null, stopPrice: null, tif: 'DAY',
      });
    }
    await positionSeen(0);
  }

  // A close drill starts long 10 from a flat account and runs with the market held, so that nothing fills but
  // what is sent at the touch it gives `body`; `body` adds what went wrong to `problems`, said all at once.
  async function closeDrill(body) {
    await startFlat();
    await buyFromBar(10);
    const problems = [];
    await stand.whilePaused(async (touch) => {
      await bookAt(driver, touch[SYMBOL]);
      await body(touch[SYMBOL], problems);
    });
    if (problems.length) throw new Error(problems.join('; '));
  }

  let ready = false;
  await check(`connected, ${SYMBOL} active with its book, positions and orders shown`, async () => {
    await dismissOverlay(driver);
    await autoConnected(driver);
    const panesShown = () => driver.run(`return document.querySelector("[data-pane='orders']")?.offsetParent != null;`);
    if (!(await panesShown())) await driver.keys('o');
    await until('the positions and orders shown', panesShown);
    await enterSymbol(driver, SYMBOL);
    await until(`${SYMBOL} active`, async () => (await pageText(driver, '.order-symbol')) === SYMBOL, 20000);
    await until(`the ${SYMBOL} book`, async () => (await shownTouch(driver)).bid !== null, 30000);
    await startFlat();
    ready = true;
  });
  if (!ready) {
    await harness.stopDriver(driver, driverProc);
    return stand.stop();
  }

  await check('a limit of 0 in the order bar is refused on the page and nothing reaches the fake', async () => {
    const before = new Set((await symbolOrders()).map((o) => o.id));
    await clickOn(driver, `//button[contains(@class,'side-button') and text()='BUY']`);
    await choose(driver, `//select[contains(@class,'order-type')]`, 'LIMIT');
    await typeInto(driver, `//input[contains(@class,'order-qty')]`, '2');
    await typeInto(driver, `//input[contains(@class,'order-price')]`, '0');
    await recordTexts(driver, BAR_STATUS);
    await clickOn(driver, `//button[contains(@class,'send-button')]`);
    const said = await until('the order bar to answer', async () =>
      (await textsSeen(driver, BAR_STATUS)).find((t) => t === 'Sent' || t.startsWith('Error')),
    );
    await shot('limit-0');
    // An order the bar says was sent is looked for at the fake until it is there.
    const reached = async () => (await symbolOrders()).filter((o) => !before.has(o.id));
    const sent = said === 'Sent' ? await until('the order at the fake', async () => ((await reached()).length ? reached() : null), 10000).catch(() => []) : await reached();
    const problems = [];
    if (!said.includes('Limit price must be above 0')) problems.push(`the order bar reads "${said}"`);
    if (sent.length) problems.push(`the fake received ${describe(sent)}`);
    if (problems.length) throw new Error(`BUY LMT 2 ${SYMBOL} at 0: ${problems.join('; ')}`);
  });

  // The market is held from the close to the end: a move up would fill the resting close.
  await check('a limit close working from before Disconnect and Connect is counted: Shift+X sends nothing and the position ends flat', () =>
    closeDrill(async (touch, problems) => {
      // A tick above the bid: it rests while the market is held.
      const limit = Number((touch.bid + 0.02).toFixed(2));
      const closed = await driver.invoke('close_symbol_position', { symbol: SYMBOL, fraction: 1, price: limit });
      if (!closed?.ok) throw new Error(`the limit close at ${limit} was refused: ${closed?.error}`);
      const resting = await until('the close resting at the fake', async () =>
        (await symbolOrders()).find((o) => o.side === 'SELL' && o.quantity === 10 && o.price === limit && o.working),
      );
      await until('the close working on the page', () => workingOnPage(10, limit));
      await shot('reconnect-1-close-working');

      const beforeRefusal = new Set((await symbolOrders()).map((o) => o.id));
      await pressShiftX();
      await errorShown(NOTHING_LEFT, 'Shift+X refused while the close works', 20000);
      const early = (await symbolOrders()).filter((o) => !beforeRefusal.has(o.id));
      if (early.length) throw new Error(`Shift+X with the close working sent ${describe(early)}`);
      await shot('reconnect-2-shift-x-refused');

      await clickOn(driver, CONNECT_BUTTON);
      await until('the broker disconnected', async () => (await pageText(driver, '.connect-button')) === `Connect ${BROKER_LABEL[broker]}`, 20000);
      await shot('reconnect-3-disconnected');
      await clickOn(driver, CONNECT_BUTTON);
      await until('the broker connected again', async () => (await pageText(driver, '.connect-button')) === 'Disconnect', 60000);
      // The new connection's snapshot, with the close still working in it, is on the page before the key.
      await until(`the page at 10 ${SYMBOL} after the reconnect`, async () => (await pagePosition()) === 10, 30000);
      await until('the close working on the page after the reconnect', () => workingOnPage(10, limit), 30000);
      await bookAt(driver, touch);
      await shot('reconnect-4-connected-again');

      const before = new Set((await symbolOrders()).map((o) => o.id));
      await pressShiftX();
      const outcome = await until('Shift+X after the reconnect to be refused, or a close at the fake', async () => {
        const sent = (await symbolOrders()).filter((o) => !before.has(o.id));
        if (sent.length) return { sent };
        const refusal = (await textsSeen(driver, ORDER_ERROR)).find((t) => NOTHING_LEFT.test(t));
        return refusal ? { refusal, sent } : null;
      }, 20000);
      await shot('reconnect-5-shift-x-after-reconnect');
      if (outcome.sent.length) {
        problems.push(`Shift+X after the reconnect sent ${describe(outcome.sent)} beside the working ${describe([resting])}`);
      } else if (!NOTHING_LEFT_FOR_WORKING.test(outcome.refusal)) {
        problems.push(`Shift+X after the reconnect was refused as "${outcome.refusal}", which does not name the working orders`);
      }
      const projected = await projectedPosition();
      if (projected !== 0) problems.push(`once the working close fills, the fake's position is ${projected}, not 0`);
      if (problems.length) return;

      // The trader's way to flat from here: the resting close cancelled, then closed at the bid.
      if (broker === 'ibkr') {
        // The close is the earlier connection's, another API client to TWS: its Cancel here is refused, and the
        // trader cancels it in TWS, which tells only that client. The next refresh no longer lists it.
        await recordTexts(driver, ROW_ERROR);
        await clickOn(driver, `${orderRow(10, limit)}//button[text()='Cancel']`);
        const refusal = await until('the Cancel answered', async () => (await textsSeen(driver, ROW_ERROR)).find((t) => t.startsWith(`Cancel ${SYMBOL}`)), 20000);
        await shot('reconnect-6-cancel-refused');
        if (!CANCEL_REFUSED.test(refusal)) problems.push(`the Cancel of the close the earlier connection placed reads "${refusal}"`);
        if ((await symbolOrders()).some((o) => o.id === resting.id && !o.working)) problems.push('the refused Cancel ended the close at the fake');
        if (problems.length) return;
        await stand.post(`/tws/cancel?order=${resting.id}`);
        await until('the resting close cancelled at the fake', async () => (await symbolOrders()).some((o) => o.id === resting.id && o.cancelled));
        await driver.keys('r');
        await until('the resting close no longer listed on the page', async () => {
          const status = await driver.run(`return document.evaluate(args[0], document, null, 9, null).singleNodeValue?.textContent.trim() ?? null;`,
            `${orderRow(10, limit)}/td[8]`);
          return status === 'NOT LISTED' && !(await workingOnPage(10, limit));
        }, 30000).catch(async () => {
          throw new Error(`after the refresh the orders table reads ${JSON.stringify(await tableRows(driver, `[data-pane='orders']`))}`);
        });
        await shot('reconnect-7-not-listed');
      } else {
        await clickOn(driver, `${orderRow(10, limit)}//button[text()='Cancel']`);
        await until('the resting close cancelled at the fake', async () => (await symbolOrders()).some((o) => o.id === resting.id && o.cancelled));
        await until('the resting close final on the page', async () => {
          if (!(await workingOnPage(10, limit))) return true;
          throw new Error(`the orders table reads ${JSON.stringify(await tableRows(driver, `[data-pane='orders']`))}`);
        });
      }
      await pressShiftX();
      await positionSeen(0);
      await shot('reconnect-8-flat');
    }),
  );

  if (broker === 'ibkr') {
    await check('an order TWS left out of a listing and then reported again is working on the page, and its Cancel goes out', async () => {
      await startFlat();
      await stand.whilePaused(async (touch) => {
        // Well below the bid: it rests whatever the market does.
        const limit = Number((touch[SYMBOL].bid - 1).toFixed(2));
        const placed = await driver.invoke('place_order', {
          symbol: SYMBOL, side: 'BUY', orderType: 'LIMIT', quantity: 3, price: limit, stopPrice: null, tif: 'DAY',
        });
        if (!placed?.ok) throw new Error(`the resting buy at ${limit} was refused: ${placed?.error}`);
        const resting = await until('the buy resting at the fake', async () =>
          (await symbolOrders()).find((o) => o.side === 'BUY' && o.quantity === 3 && o.price === limit && o.working),
        );
        await until('the buy working on the page', () => workingOnPage(3, limit));
        const statusOnPage = () =>
          driver.run(`return document.evaluate(args[0], document, null, 9, null).singleNodeValue?.textContent.trim() ?? null;`,
            `${orderRow(3, limit)}/td[8]`);
        const rowsSaid = async () => `the orders table reads ${JSON.stringify(await tableRows(driver, `[data-pane='orders']`))}`;

        await stand.post(`/tws/unlist?order=${resting.id}`);
        // The page's refresh, as R calls it. A listing asked for before the client's latest report of the order
        // does not end it, so the trader may need a second R.
        let unlisted = false;
        for (let tries = 0; tries < 3 && !unlisted; ++tries) {
          const refreshed = await driver.invoke('refresh', {});
          if (!refreshed?.ok) throw new Error(`the refresh failed: ${refreshed?.error}`);
          unlisted = await until('the buy NOT LISTED, without its Cancel', async () =>
            (await statusOnPage()) === 'NOT LISTED' && !(await workingOnPage(3, limit)), 5000,
          ).then(() => true, () => false);
          if (!unlisted) harness.note(`ibkr: refresh ${tries + 1} left the buy shown as ${await statusOnPage()}`);
        }
        if (!unlisted) throw new Error(`after three refreshes ${await rowsSaid()}`);
        await shot('unlisted-1-not-listed');

        await stand.post(`/tws/report?order=${resting.id}`);
        await until('the buy WORKING again, with its Cancel', async () =>
          (await statusOnPage()) === 'WORKING' && (await workingOnPage(3, limit)), 30000,
        ).catch(async () => { throw new Error(`once TWS reported the order again ${await rowsSaid()}`); });
        await shot('unlisted-2-reported-again');

        await clickOn(driver, `${orderRow(3, limit)}//button[text()='Cancel']`);
        await until('the buy cancelled at the fake', async () => (await symbolOrders()).some((o) => o.id === resting.id && o.cancelled), 20000);
        await until('the buy final on the page', async () => !(await workingOnPage(3, limit)), 20000);
        await shot('unlisted-3-cancelled');
      });
    });
  }

  // A close drill on DXtrade whose first Shift+X the server holds unanswered: `body` runs while it is held; then
  // the server carries out what it held, and the position must be flat, at the fake and on the page.
  const heldCloseDrill = (lastShot, body) =>
    closeDrill(async (_touch, problems) => {
      const before = new Set((await symbolOrders()).map((o) => o.id));
      await stand.post('/fault/dxtrade-stall-orders');
      try {
        await pressShiftX();
        await until('the close held at the fake', async () => (await heldAtFake()) === 1, 20000);
        await body(problems);
      } finally {
        await stand.post('/fault/dxtrade-resume');
      }
      await until('the held requests carried out', async () => (await heldAtFake()) === 0, 20000);
      const carried = (await symbolOrders()).filter((o) => !before.has(o.id));
      await until('the closes filled at the fake', async () => !(await symbolOrders()).some((o) => o.working));
      const ended = await fakePosition();
      if (ended !== 0) problems.push(`after the resume the fake carried out ${describe(carried)} and ends at ${ended} ${SYMBOL}, not 0`);
      await until('the page at the fake position', async () => (await pagePosition()) === ended, 30000);
      await shot(lastShot);
    });

  if (broker === 'dxtrade') {
    // The closes go out at the bid of the held market and fill as soon as the server carries them out.
    await check('a close the server holds unanswered is told as unknown and still counted, and the position ends flat', () =>
      heldCloseDrill('stall-3-after-resume', async (problems) => {
        // The order request's own time limit is 30 s.
        const told = await errorShown(/No answer|error/i, 'the close to be answered', 60000);
        if (!UNANSWERED.test(told)) problems.push(`the unanswered close was told as "${told}"`);
        await shot('stall-1-close-unanswered');
        // Pressed at once, the unanswered text still shown: the refusal is a text of its own.
        await recordTexts(driver, ORDER_ERROR);
        await driver.keys([SHIFT, 'x']);
        const refused = await errorShown(NOTHING_LEFT, 'the second Shift+X refused', 15000).catch(() => null);
        const held = await heldAtFake();
        if (!refused) {
          problems.push(`the second Shift+X was not refused (the status bar showed ${JSON.stringify(await textsSeen(driver, ORDER_ERROR))}; the fake holds ${held} order requests)`);
        } else if (held !== 1) {
          problems.push(`the second Shift+X was refused, yet the fake holds ${held} order requests`);
        }
        await shot('stall-2-second-close');
      }),
    );

    // The server carries out what it holds whether or not our connection lives.
    await check('a close the server holds unanswered across Disconnect and Connect is still counted: the second Shift+X is refused and the position ends flat', () =>
      heldCloseDrill('held-reconnect-5-flat', async (problems) => {
        await shot('held-reconnect-1-close-held');
        await clickOn(driver, CONNECT_BUTTON);
        await until('the broker disconnected', async () => (await pageText(driver, '.connect-button')) === `Connect ${BROKER_LABEL[broker]}`, 20000);
        await shot('held-reconnect-2-disconnected');
        await clickOn(driver, CONNECT_BUTTON);
        await until('the broker connected again', async () => (await pageText(driver, '.connect-button')) === 'Disconnect', 60000);
        await until(`the page at 10 ${SYMBOL} after the reconnect`, async () => (await pagePosition()) === 10, 30000);
        if ((await heldAtFake()) !== 1) throw new Error(`after the reconnect the fake holds ${await heldAtFake()} order requests, not the one close`);
        await shot('held-reconnect-3-connected-again');

        await pressShiftX();
        const outcome = await until('Shift+X after the reconnect to be refused, or a second close at the fake', async () => {
          const held = await heldAtFake();
          if (held !== 1) return { held };
          const refusal = (await textsSeen(driver, ORDER_ERROR)).find((t) => NOTHING_LEFT.test(t));
          return refusal ? { refusal, held } : null;
        }, 20000);
        await shot('held-reconnect-4-second-shift-x');
        if (outcome.held !== 1) {
          problems.push(`Shift+X after the reconnect was not refused: the fake holds ${outcome.held} order requests`);
        } else {
          harness.note(`${broker}: Shift+X after the reconnect was refused: "${outcome.refusal}"`);
        }
      }),
    );
  }

  await driver.invoke('close_window').catch(() => {});
  await exitOf(proc, 20000).catch(() => proc.kill('SIGKILL'));
  await harness.stopDriver(driver, driverProc);
  await stand.stop();
}

harness.main(
  async () => {
    for (const broker of brokers) await brokerRun(broker);
  },
  { limitMs: 280000, root, what: 'trader drills' },
);
