// A depth change on the tunnel tears the level-2 session down and connects it again. From the teardown on, while
// that connect is still trying, the main window must not show the old session as live: the dot off, "Connecting...",
// the ladder and its touch empty. When that connect fails, the main window must say so: the dot off, "L2 unavailable", the ladder, its header and the update count empty, and
// the depth select's failure in the status bar; and no book of the torn-down session comes back. Run against the
// stand (IBKR through the tunnel), whose gateway is stalled so that the reconnect's handshake times out.
//
//   node e2e/depth_teardown.e2e.mjs --app PATH --stand PATH --out DIR
import { WaitFailed, exitOf, screenshot, until } from './harness.mjs';
import { standRun, startStand } from './stand.mjs';
import { autoConnected, choose, dismissOverlay, enterSymbol, expectMarketMoving, marketPanes, pageText } from './workstation_page.mjs';

const { harness, standPath, out, root } = standRun('depth_teardown.e2e.mjs', 'orvane2-depth-teardown-');

// What the page shows of the session: its dot and status text, the ladder, the header's spread and the count.
const sessionShown = (driver) =>
  driver.run(`const dot = document.querySelector('.market-dot');
    const shown = (s) => { const e = document.querySelector(s); return e !== null && e.offsetParent !== null && e.innerText.trim() !== ''; };
    return {
      dotOn: dot?.classList.contains('on') ?? false,
      status: dot?.title ?? null,
      spread: shown('.ladder-header .spread'),
      touch: shown('.top-of-book'),
      stats: shown('.depth-stats'),
      updates: /\\d+ updates/.test(document.querySelector('.status-bar')?.innerText ?? ''),
    };`);

async function run() {
  const stand = await startStand(harness, standPath, root, 'ibkr', { broker: 'ibkr', source: 'quic-tunnel' });
  const { proc, driver, driverProc } = await harness.launch('ibkr-depth-teardown', {
    extraEnv: { ...stand.env, ORVANE_AUTOMATION: '1' },
  });
  const shot = (name) => screenshot(driver, out, `ibkr-${name}.png`);
  let live = false;

  await harness.check('the tunnel session is live', async () => {
    await dismissOverlay(driver);
    await autoConnected(driver);
    await enterSymbol(driver, 'AAPL');
    await expectMarketMoving(driver, 'tunnel', { protocol: 'QUIC-TUNNEL' });
    await shot('tunnel-live');
    live = true;
  });

  if (live) {
    await harness.check('a depth change whose reconnect fails empties the ladder and says "L2 unavailable"', async () => {
      await stand.post('/fault/tws-stall');
      try {
        await choose(driver, `//select[contains(@class,'depth-select')]`, '20');
        // The reconnect's handshake with the stalled gateway times out after 10 s; the page hears of the teardown
        // long before, whatever the load: a page that hears nothing until the failure fails here.
        await until('the session shown as not live while its reconnect hangs', async () => {
          if ((await pageText(driver, `[data-field='orderError']`))?.startsWith('Failed to set depth: ')) {
            throw new WaitFailed('the page heard nothing of the teardown until its reconnect failed');
          }
          const shown = await sessionShown(driver);
          const panes = await marketPanes(driver);
          return !shown.dotOn && shown.status === 'Connecting...' && !shown.spread && !shown.touch && !shown.stats &&
            panes.ladderRows === 0;
        }, 40000, 100);
        await shot('depth-change-reconnecting');
        const failure = await until('the depth select\'s failure in the status bar', async () => {
          const text = await pageText(driver, `[data-field='orderError']`);
          return text?.startsWith('Failed to set depth: ') ? text : null;
        }, 40000, 250);
        console.log(`the status bar reads "${failure}"`);
        await until('the session shown as gone', async () => {
          const shown = await sessionShown(driver);
          const panes = await marketPanes(driver);
          return !shown.dotOn && shown.status === 'L2 unavailable' && !shown.spread && !shown.touch && !shown.stats &&
            !shown.updates && panes.ladderRows === 0;
        }, 10000);
        await shot('depth-change-reconnect-failed');
        // Whatever was still on its way from the torn-down session must not draw its book again.
        for (let look = 0; look < 12; look++) {
          const shown = await sessionShown(driver);
          const panes = await marketPanes(driver);
          if (shown.dotOn || shown.spread || shown.touch || shown.updates || panes.ladderRows > 0) {
            await shot('dead-book-drawn');
            throw new WaitFailed(`after "L2 unavailable" the page shows ${JSON.stringify({ ...shown, ladderRows: panes.ladderRows })}`);
          }
          if ((await pageText(driver, `[data-field='orderError']`)) !== failure) throw new Error('the depth select\'s failure text went');
          await new Promise((resolve) => setTimeout(resolve, 250));
        }
        await shot('depth-change-reconnect-failed-later');
      } finally {
        await stand.post('/fault/tws-resume');
      }
    });
  }

  await driver.invoke('close_window').catch(() => {});
  await exitOf(proc, 20000).catch(() => proc.kill('SIGKILL'));
  await harness.stopDriver(driver, driverProc);
  await stand.stop();
}

harness.main(run, { limitMs: 150000, root, what: 'depth teardown e2e' });
