// What the page says of keys and of orders, read as a trader reads it in the real window against the stand of
// fakes (DXtrade, whose server can be told to hold order requests unanswered):
//   - a trading action bound to a default application key is listed as what the key now does, in the settings
//     dialog and in the hotkey overlay;
//   - an order's outcome (a refused limit of 0, an order the server left unanswered) is shown whole in the order
//     bar and in the status bar, at 800 x 600 and at 1400 x 800.
// Every step is kept as a screenshot.
//
//   node e2e/page_texts.e2e.mjs --app PATH --stand PATH --out DIR
import { exitOf, screenshot, until } from './harness.mjs';
import { keyTakenFromDefault, outcomesReadWhole } from './page_texts.mjs';
import { standRun, startStand } from './stand.mjs';
import { autoConnected, dismissOverlay, enterSymbol, pageText } from './workstation_page.mjs';

const { harness, standPath, out, root } = standRun('page_texts.e2e.mjs', 'orvane2-page-texts-');
const SYMBOL = 'AAPL';

async function run() {
  const broker = 'dxtrade';
  const check = (name, fn) => harness.check(`${broker}: ${name}`, fn);
  const stand = await startStand(harness, standPath, root, 'page-texts', { broker, source: 'quic' });
  const { proc, driver, driverProc } = await harness.launch('page-texts', { extraEnv: { ...stand.env, ORVANE_AUTOMATION: '1' } });
  const shot = (name) => screenshot(driver, out, `${broker}-${name}.png`);

  const ready = await check(`connected with ${SYMBOL} active`, async () => {
    await dismissOverlay(driver);
    await autoConnected(driver);
    await enterSymbol(driver, SYMBOL);
    await until(`${SYMBOL} active`, async () => (await pageText(driver, '.order-symbol')) === SYMBOL, 20000);
    await until('a bid on the page', async () => /^\d+\.\d\d$/.test((await pageText(driver, '.top-of-book .bid')) ?? ''), 30000);
  });
  if (ready) {
    await check('o bound to LIMIT SELL 4 is listed as that in the App Keys tab and the overlay, not as toggle_orders', () =>
      keyTakenFromDefault({ driver, shot }),
    );
    await check('an order refused or left unanswered is told whole in the order bar and the status bar, at 800 x 600 and 1400 x 800', () =>
      outcomesReadWhole({ driver, stand, shot, symbol: SYMBOL }),
    );
  }

  await driver.invoke('close_window').catch(() => {});
  await exitOf(proc, 20000).catch(() => proc.kill('SIGKILL'));
  await harness.stopDriver(driver, driverProc);
  await stand.stop();
}

harness.main(run, { limitMs: 230000, root, what: 'page texts' });
