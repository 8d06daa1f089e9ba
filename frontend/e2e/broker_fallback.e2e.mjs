// A symbol entered while the level-2 source cannot be reached (the tunnel's gateway stalled) falls back to the
// broker: with DXtrade, which streams depth and time and sales, the ladder and the tape fill with the broker's
// and the page names the broker as the source. Run against the stand (DXtrade, level 2 through the tunnel).
//
//   node e2e/broker_fallback.e2e.mjs --app PATH --stand PATH --out DIR
import { exitOf, screenshot, until } from './harness.mjs';
import { standRun, startStand } from './stand.mjs';
import { autoConnected, dismissOverlay, enterSymbol, marketPanes } from './workstation_page.mjs';

const { harness, standPath, out, root } = standRun('broker_fallback.e2e.mjs', 'orvane2-broker-fallback-');

const dot = (driver) =>
  driver.run(`const dot = document.querySelector('.market-dot');
    return { on: dot?.classList.contains('on') ?? false, status: dot?.title ?? null };`);

async function run() {
  const stand = await startStand(harness, standPath, root, 'dxtrade', { broker: 'dxtrade', source: 'quic-tunnel' });
  const { proc, driver, driverProc } = await harness.launch('dxtrade-broker-fallback', {
    extraEnv: { ...stand.env, ORVANE_AUTOMATION: '1' },
  });
  const shot = (name) => screenshot(driver, out, `dxtrade-${name}.png`);

  await harness.check("a failed level-2 connect shows the broker's depth and prints", async () => {
    await dismissOverlay(driver);
    await autoConnected(driver);
    await stand.post('/fault/tws-stall');
    try {
      await enterSymbol(driver, 'MSFT');
      // The tunnel's gateway answers nothing: the level-2 connect gives up after its handshake's time-out.
      const first = await until('the broker named as the source, with a book and prints', async () => {
        const panes = await marketPanes(driver);
        const shown = await dot(driver);
        return shown.on && shown.status === 'BROKER: L2 Connected' && panes.ladderRows > 0 && panes.tapeRows > 0
          ? panes
          : null;
      }, 90000, 250);
      await shot('fallback-to-broker');
      // The broker's market goes on moving on the page.
      await until('the ladder and the tape to move', async () => {
        const panes = await marketPanes(driver);
        return panes.ladder !== first.ladder && panes.tape !== first.tape;
      }, 30000, 250);
      await shot('fallback-to-broker-moving');
    } finally {
      await stand.post('/fault/tws-resume');
    }
  });

  await driver.invoke('close_window').catch(() => {});
  await exitOf(proc, 20000).catch(() => proc.kill('SIGKILL'));
  await harness.stopDriver(driver, driverProc);
  await stand.stop();
}

harness.main(run, { limitMs: 200000, root, what: 'broker fallback e2e' });
