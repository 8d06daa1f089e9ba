// A reload of the main page while the broker and a level-2 session are connected, on each broker: the page takes
// the connection as it is (no second connect: DXtrade would log in again, IBKR would take the next client id and
// the orders placed so far would become another client's), the Positions & Orders panel goes on updating, and the
// ladder, its status and time and sales are live again without the symbol entered again. Then a reload while a
// connect runs (Disconnect, Connect, and the reload 30 to 1,200 ms later, or while the DXtrade server holds the
// login):
// the reloaded page shows the connect running, waits for it, and the broker is connected once.
//
//   node e2e/reload.e2e.mjs --app PATH --stand PATH --out DIR [--brokers ibkr,dxtrade]
import { WaitFailed, screenshot, sleep, until } from './harness.mjs';
import { endStandRun, standRun, startStand } from './stand.mjs';
import {
  autoConnected,
  clickOn,
  dismissOverlay,
  enterSymbol,
  expectMarketMoving,
  marketPanes,
  pageText,
  windowWithView,
} from './workstation_page.mjs';

const { harness, standPath, out, brokers, root } = standRun('reload.e2e.mjs', 'orvane2-reload-');

const SOURCE = { ibkr: 'quic', dxtrade: 'websocket' };
const STATUS = { ibkr: 'IBKR: Connected', dxtrade: 'dxTrade: Connected' };
// The record every broker connect writes once it has stored the connection.
const CONNECT_RECORD = /Post-connect short locate state/g;

// What the main page shows of the connection and the session at one moment.
const mainShown = (driver) =>
  driver.run(`const text = (s) => document.querySelector(s)?.innerText?.trim() ?? null;
    const dot = document.querySelector('.market-dot');
    return {
      button: text('.connect-button'),
      status: text("[data-field='brokerStatus']"),
      dotOn: dot?.classList.contains('on') ?? false,
      l2: dot?.title ?? null,
      bar: text('.status-bar'),
    };`);

// The stand's count of the broker's connections: IBKR's gateway counts every one made (each a client id of its
// own), the DXtrade server its open push connections.
async function brokerConnections(stand, broker) {
  const state = await stand.state();
  return broker === 'ibkr' ? state.tws.connections : state.dxtrade.connections;
}

async function brokerRun(broker) {
  const stand = await startStand(harness, standPath, root, broker, { broker, source: SOURCE[broker] });
  const launched = await harness.launch(`${broker}-reload`, { extraEnv: { ...stand.env, ORVANE_AUTOMATION: '1' } });
  const { proc, driver } = launched;
  const shot = (name) => screenshot(driver, out, `${broker}-${name}.png`);
  const connects = () => (proc.output.stdout.match(CONNECT_RECORD) ?? []).length;
  let main = null;
  let panel = null;
  let before = null;

  await harness.check(`${broker}: the broker, a level-2 session and the panel are live`, async () => {
    await dismissOverlay(driver);
    await autoConnected(driver);
    await enterSymbol(driver, 'AAPL');
    const { later } = await expectMarketMoving(driver, `${broker} before the reload`);
    main = await driver.handle();
    const opened = await driver.invoke('open_detached_panel', { alwaysOnTop: false });
    if (!opened.ok) throw new Error(`open_detached_panel answered ${JSON.stringify(opened)}`);
    panel = await windowWithView(driver, '?view=detached');
    await until('the panel connected', async () => {
      const text = await pageText(driver, '[data-view="detached"]');
      return text !== null && text.includes('Orders') && !text.includes('Connect to view orders');
    });
    // The panel follows the books the backend addresses to the main window; counted from here on.
    await driver.run(`window.__booksSeen = 0;
      addEventListener('orvane-ipc', (e) => { if (e.detail?.event === 'depth-update') window.__booksSeen += 1; });
      return true;`);
    await driver.switchTo(main);
    before = { connects: connects(), connections: await brokerConnections(stand, broker), protocol: later.protocol };
    if (before.connects !== 1) throw new Error(`${before.connects} broker connects before the reload, not 1`);
    await shot('1-before-reload');
  });
  if (!before) return endStandRun(harness, stand, launched);

  await harness.check(`${broker}: a reload takes the connection and shows the running session`, async () => {
    await driver.request('POST', `${driver.session}/refresh`, {});
    const started = Date.now();
    await until('the reloaded page', () => driver.run(`return !!window.__ORVANE_IPC__ && document.readyState === 'complete';`));
    const seen = new Set();
    const live = await until('the ladder live again, the broker shown connected', async () => {
      const shown = await mainShown(driver);
      seen.add(shown.status);
      // The page's own connect shows itself as "Connecting..." the moment it is called.
      if (shown.status === 'Connecting...') throw new WaitFailed('the reloaded page connected the broker again');
      const panes = await marketPanes(driver);
      return shown.button === 'Disconnect' && shown.status === STATUS[broker] && shown.dotOn && panes.ladderRows > 0 &&
        panes.protocol === before.protocol && !shown.bar.includes('L2: OFF')
        ? { shown, panes }
        : null;
    }, 20000, 100);
    harness.note(`${broker}: ladder and connection shown ${Date.now() - started} ms after the reloaded page's start ` +
      `(statuses seen: ${[...seen].map((s) => JSON.stringify(s)).join(', ')})`);
    await shot('2-after-reload');
    // Time and sales from the next print on, and the book and the count moving.
    await expectMarketMoving(driver, `${broker} after the reload`);
    if (live.shown.l2 !== `${before.protocol}: L2 Connected`) throw new Error(`the dot's status reads ${live.shown.l2}`);
  });

  await harness.check(`${broker}: the panel goes on updating across the reload`, async () => {
    await driver.switchTo(panel);
    const first = await driver.run(`return window.__booksSeen;`);
    if (typeof first !== 'number') throw new Error('the panel was reloaded as well');
    await until('the panel to receive more books', async () => (await driver.run(`return window.__booksSeen;`)) > first);
    const text = await pageText(driver, '[data-view="detached"]');
    if (text.includes('Connect to view')) throw new Error(`the panel shows the broker disconnected: ${text}`);
    await driver.switchTo(main);
  });

  await harness.check(`${broker}: the broker connection was never made again`, async () => {
    const after = { connects: connects(), connections: await brokerConnections(stand, broker) };
    if (after.connects !== before.connects) throw new Error(`${after.connects - before.connects} broker connects since the reload`);
    if (after.connections !== before.connections) {
      throw new Error(`the stand counted ${before.connections} ${broker} connections before the reload, ${after.connections} after`);
    }
  });

  await harness.check(`${broker}: a reload during a connect waits for it and connects once`, async () => {
    const button = `//button[contains(@class,'connect-button')]`;
    const reloaded = () =>
      until('the reloaded page', () => driver.run(`return !!window.__ORVANE_IPC__ && document.readyState === 'complete';`));
    const running = async () => (await driver.invoke('get_trading_state')).value;
    const rounds = [['30 ms', 30, false], ['300 ms', 300, false], ['1,200 ms', 1200, false]];
    // The stand's gateway leaves a handshake it was sent while stalled unanswered for good, so only the DXtrade
    // server holds a login.
    if (broker === 'dxtrade') rounds.push(['a held login', 100, true]);
    for (const [what, afterMs, held] of rounds) {
      await driver.switchTo(main);
      await dismissOverlay(driver);
      await clickOn(driver, button);
      await until('the broker disconnected', async () => (await mainShown(driver)).button?.startsWith('Connect'));
      const connectsBefore = connects();
      const connectionsBefore = await brokerConnections(stand, broker);
      if (held) await stand.post('/fault/dxtrade-stall');
      const clicked = Date.now();
      await clickOn(driver, button);
      await sleep(Math.max(0, afterMs - (Date.now() - clicked)));
      await driver.request('POST', `${driver.session}/refresh`, {});
      await reloaded();
      let shownWhileHeld = null;
      if (held) {
        shownWhileHeld = await until('the connect shown running', async () => {
          const shown = await mainShown(driver);
          return shown.status === 'Connecting...' ? shown : null;
        });
        const state = await running();
        if (state.connected || state.connecting !== true) throw new Error(`held login read as ${JSON.stringify(state)}`);
        await stand.post('/fault/dxtrade-resume');
      }
      const started = Date.now();
      await until(`connected again (${what})`, async () => {
        const shown = await mainShown(driver);
        if (shown.status?.startsWith('Error')) throw new WaitFailed(`the connect failed: ${shown.status}`);
        const state = await running();
        return shown.button === 'Disconnect' && shown.status === STATUS[broker] && state.connected && !state.connecting;
      }, 40000, 100);
      const made = connects() - connectsBefore;
      const connections = (await brokerConnections(stand, broker)) - connectionsBefore;
      harness.note(`${broker}, reload ${what} after Connect: connected ${Date.now() - started} ms after the reload` +
        `${held ? ` (shown "${shownWhileHeld.status}" while held)` : ''}; ${made} connect(s), ${connections} new broker connection(s)`);
      if (made !== 1) throw new Error(`${made} broker connects for one Connect (${what})`);
      if (broker === 'ibkr' && connections !== 1) throw new Error(`${connections} client ids taken for one Connect (${what})`);
    }
    await shot('3-after-reloads-during-connects');
  });

  await endStandRun(harness, stand, launched);
}

const runAll = async () => {
  for (const broker of brokers) await brokerRun(broker);
};
harness.main(runAll, { limitMs: 280000, root, what: 'reload e2e' });
