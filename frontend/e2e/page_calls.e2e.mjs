// Real-window stress of ordinary page calls: the real orvane2 against the stand, driven by WebKitWebDriver, as a
// trader changes the market-data settings again and again. Each launch saves the level-2 settings and connects
// level-2 data some twenty times across the sources (QUIC, websocket, broker, and a QUIC tunnel whose UDP port
// takes every packet and never answers, so its connect is answered only at its time-out), with pauses of a few
// seconds and four quiet spells, the market held, longer than the web engine's idle release of a script context
// (some 10 s); the panels open, reload with calls still due and close; calls nested 20,000 deep come first. The
// program must live through all of it and end cleanly when "main" closes: a death is reported by the harness with
// its signal.
//
//   node e2e/page_calls.e2e.mjs --app PATH --stand PATH [--out DIR] [--launches N] [--brokers ibkr,dxtrade]
import { createSocket } from 'node:dgram';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, closeMainFromPage, commandLine, exitOf, expectEqual, freshHome, sleep, until } from './harness.mjs';
import { startStand } from './stand.mjs';

const usage = 'page_calls.e2e.mjs --app PATH --stand PATH [--out DIR] [--launches N] [--brokers ibkr,dxtrade]';
const { option, fail } = commandLine(usage);
const app = option('--app');
const standPath = option('--stand');
const out = option('--out') ?? join(process.cwd(), 'e2e-artifacts');
const launches = Number(option('--launches') ?? 3);
const brokers = (option('--brokers') ?? 'ibkr,dxtrade').split(',');
if (!app || !standPath || !(launches >= 1)) fail();

const { root } = freshHome('orvane2-calls-');
const harness = new Harness({ app, out, env: { ...process.env } });

// A UDP port that takes every datagram and never answers: a tunnel there is never reached, as behind a firewall
// that drops.
async function silentUdpPort() {
  const socket = createSocket('udp4');
  socket.on('message', () => {});
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  return socket;
}

const pageReady = (driver) =>
  until('the page', () => driver.run(`return !!window.__ORVANE_IPC__ && document.readyState === 'complete';`));

async function reload(driver) {
  await driver.request('POST', `${driver.session}/refresh`, {});
  await pageReady(driver);
}

// Calls the page makes and does not wait for; their answers come while the test goes on (or find the page gone).
function fireAndForget(driver, calls) {
  return driver.run(
    `for (const [cmd, a] of args[0]) window.__ORVANE_IPC__.post({ kind: 'invoke', cmd, args: a }).catch(() => {});
     return true;`,
    calls,
  );
}

// The page read every 250 ms, as a trader's tools read the trading state: started again after every reload of
// the main page, held through each quiet spell.
const reading = (driver, on) =>
  driver.run(
    `clearInterval(window.__reader);
     if (args[0]) window.__reader = setInterval(() => window.__ORVANE_IPC__.post({ kind: 'invoke', cmd: 'get_trading_state', args: {} }).catch(() => {}), 250);
     return true;`,
    on,
  );

const totals = { launches: 0, saves: 0, connects: 0, panels: 0, quiet: 0 };

async function launchOnce(run) {
  const broker = brokers[(run - 1) % brokers.length];
  const stand = await startStand(harness, standPath, root, `${broker}-${run}`, { broker, source: 'quic' });
  const udp = await silentUdpPort();
  const deadTunnel = `quic://127.0.0.1:${udp.address().port}`;
  try {
    // The engine's own allocator, which stops the program at a double free; ORVANE_E2E_ENGINE_ALLOCATOR=system
    // swaps in the system's, filling freed memory.
    const allocator = process.env.ORVANE_E2E_ENGINE_ALLOCATOR === 'system' ? { Malloc: '1', MALLOC_PERTURB_: '165' } : {};
    const { proc, driver, driverProc } = await harness.launch(run, {
      extraEnv: { ...stand.env, ORVANE_AUTOMATION: '1', ...allocator },
    });
    totals.launches += 1;
    const main = await driver.handle();
    const panels = {};
    const symbol = stand.description.symbols[0];

    await harness.check(`run ${run} (${broker}): the broker connects as the page starts`, async () => {
      await until('the broker connection', async () => (await driver.invoke('get_trading_state')).value?.connected, 30000);
    });

    // Raw posts as any script in the page could make them: a call nested 20,000 deep (in its arguments, or a
    // window operation) is refused while the shell reads it, and a price that is not a number never leaves the page.
    await harness.check(`run ${run} (${broker}): deep and not-finite calls are refused and the program answers on`, async () => {
      const outcomes = await driver.run(
        `const nest = (depth) => { let v = []; for (let i = 1; i < depth; i++) v = [v]; return v; };
         const post = (m) => window.__ORVANE_IPC__.post(m).catch((e) => ({ rejected: String(e && e.message) }));
         return [await post({ kind: 'invoke', cmd: 'get_version', args: { a: nest(20000) } }),
                 await post({ kind: 'window', op: 'set_title', title: nest(20000) }),
                 await post({ kind: 'invoke', cmd: 'close_symbol_position', args: { symbol: args[0], fraction: 1, price: NaN } })];`,
        symbol,
      );
      const refused = { ok: false, error: 'refused: the call is not readable: recursion limit exceeded' };
      expectEqual(outcomes, [refused, refused, { rejected: 'price must be a finite number, not NaN' }], 'the calls');
      expectEqual((await driver.invoke('get_trading_state')).ok, true, 'a call after them');
    });

    await harness.check(`run ${run} (${broker}): settings saved and level-2 connected across the sources`, async () => {
      const base = (await driver.invoke('get_l2_settings')).value;
      const settings = {
        remote: base.remote,
        apiKey: base.api_key,
        protocol: base.protocol,
        quicUrl: base.quic_url,
        tunnelQuicUrl: base.tunnel_quic_url,
        tunnelIbkrHost: base.tunnel_ibkr_host,
        brokerTunnel: base.broker_tunnel,
        luldEnabled: base.luld_enabled,
        marketDataSource: base.market_data_source,
      };
      const sources = [
        { protocol: 'quic', marketDataSource: '' },
        { protocol: 'ws', marketDataSource: '' },
        { protocol: 'quic-tunnel', tunnelQuicUrl: deadTunnel, marketDataSource: '' },
        { protocol: 'quic', marketDataSource: 'broker' },
      ];
      await reading(driver, true);
      for (let step = 0; step < 20; step += 1) {
        const source = sources[step % sources.length];
        // The dialog's Save answers once the session runs again; a tunnel that never answers makes it wait.
        const saved = await driver.invoke('save_l2_settings', { ...settings, tunnelQuicUrl: base.tunnel_quic_url, ...source });
        totals.saves += 1;
        if (source.protocol !== 'quic-tunnel' && !saved.ok) throw new Error(`save_l2_settings: ${saved.error}`);
        if (step % 3 === 0) {
          // Connects while the last one may still be under way, answered whenever each ends.
          await fireAndForget(driver, [['connect_l2', { symbol, depth: 20 }], ['connect_symbol', { symbol }]]);
        } else {
          await driver.invoke('connect_l2', { symbol, depth: 10 + step });
        }
        totals.connects += step % 3 === 0 ? 2 : 1;
        if (step === 4 || step === 11 || step === 17) {
          const [open, close] =
            step === 11 ? ['open_locator_panel', 'close_locator_panel'] : ['open_detached_panel', 'close_detached_panel'];
          const before = await driver.handles();
          expectEqual(await driver.invoke(open, { alwaysOnTop: false }), { ok: true, value: null }, open);
          // A closed panel's window is kept hidden, and opening the panel again shows that same window.
          const panel = await until(`the window of ${open}`, async () => {
            const now = await driver.handles();
            return now.find((h) => h === panels[open]) ?? now.find((h) => !before.includes(h));
          });
          panels[open] = panel;
          await driver.switchTo(panel);
          await pageReady(driver);
          await fireAndForget(driver, [['get_trading_state', {}], ['get_session_orders', {}], ['get_order_settings', {}]]);
          await reload(driver);
          await fireAndForget(driver, [['get_trading_state', {}], ['get_l2_settings', {}]]);
          await driver.switchTo(main);
          await fireAndForget(driver, [['connect_l2', { symbol, depth: 20 }]]);
          expectEqual(await driver.invoke(close), { ok: true, value: null }, close);
          totals.panels += 1;
        }
        if (step % 5 === 2) {
          // Quiet past the engine's idle release of a script context (the market held and level-2 data off,
          // so that nothing at all reaches the page), then calls again.
          await reading(driver, false);
          await driver.invoke('disconnect_l2');
          await stand.whilePaused(() => sleep(11500));
          await reading(driver, true);
          totals.quiet += 1;
        } else {
          await sleep(500 + (step % 4) * 700);
        }
      }
      await reading(driver, false);
      await reload(driver);
      const answered = await driver.invoke('get_l2_settings');
      if (!answered.ok) throw new Error(`get_l2_settings after the churn: ${answered.error}`);
    });

    await harness.check(`run ${run} (${broker}): closing "main" ends the program cleanly`, async () => {
      await driver.switchTo(main);
      await closeMainFromPage(driver);
      expectEqual(await exitOf(proc, 20000), { code: 0, signal: null }, 'exit');
    });
    await harness.stopDriver(driver, driverProc);
  } finally {
    udp.close();
    await stand.stop();
    rmSync(stand.dir, { recursive: true, force: true });
  }
}

harness.main(
  async () => {
    for (let run = 1; run <= launches; run += 1) await launchOnce(run);
    harness.note(
      `${totals.launches} launches, ${totals.saves} settings saves, ${totals.connects} level-2 connects, ` +
        `${totals.panels} panels opened, reloaded and closed, ${totals.quiet} quiet spells past 10 s, ` +
        `${harness.deaths().length} crashes`,
    );
  },
  { limitMs: 60000 + launches * 240000, root, what: 'page calls e2e' },
);
