// Real-window test of the desktop application: starts orvane2 under the display that xvfb-run gives it, drives
// its windows with WebKitWebDriver (attach mode, so the test owns the process and sees its exit status), and
// checks the title, the command channel, the three views by address, a failed start-up connect shown on the
// page and a backend event reaching it, the Positions & Orders panel, local storage across a restart, the
// exit through the main window, close_window and SIGTERM, and that order states still queued for the order log
// at either exit are written before the process ends (the automation command automation_log_orders queues
// them while the test holds the database's write lock, so they cannot be written before the exit starts).
// It also checks that the debug log starts enabled with -d alone and disabled without it (ORVANE_DEBUG unset in
// both), and that GTK's own messages arrive as records of the program's logger,
// and, with real key presses: the hotkey overlay, always-on-top carried to a panel opened by a key, a key's
// command in the process log, settings saved in the dialog (the theme kept) and the window's size and place,
// each still there after a restart.
//
//   node e2e/desktop.e2e.mjs --app /path/to/orvane2 --out /path/to/artifacts
//
// Everything runs in a fresh temporary HOME and XDG folders; every wait has a time limit.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, commandLine, expectEqual, exitOf, freshHome, sleep, canonical, until } from './harness.mjs';
import { marketPaneChecks } from './market_panes.mjs';
import { fieldXpath, onElement, saveSettings } from './settings_dialog.mjs';

const { option, fail } = commandLine('desktop.e2e.mjs --app PATH [--out DIR]');
const app = option('--app');
const out = option('--out') ?? join(process.cwd(), 'e2e-artifacts');
if (!app) fail();

const { root, env: home } = freshHome('orvane2-e2e-');
const env = { ...process.env, ...home, ORVANE_AUTOMATION: '1' };
// Any value turns the debug log on, so the runs start without the variable: only -d may turn it on.
delete env.ORVANE_DEBUG;

// The main view connects at start-up, to a gateway address where nothing listens, so that its failure shows.
// The theme is one the page never edits: the settings saves must keep it.
const configDir = join(env.XDG_CONFIG_HOME, 'quillmark', 'orvane2', 'config');
mkdirSync(configDir, { recursive: true });
writeFileSync(
  join(configDir, 'config.toml'),
  'theme = "midnight"\n\n[broker]\nbroker_type = "ibkr"\nbase_url = ""\ngateway_address = "127.0.0.1:1"\n\n[ui]\nauto_connect_broker = true\n',
);

const harness = new Harness({ app, out, env });
const { children, results } = harness;
const check = (name, fn) => harness.check(name, fn);
const launch = (run, options) => harness.launch(run, options);
const stopDriver = (driver, driverProc) => harness.stopDriver(driver, driverProc);

const token = `kept-${process.pid}-${Date.now()}`;

const SHIFT = '\uE008';

// The X window of a title, and whether the window manager hint "keep above" is set on it.
function keptAbove(title) {
  const tree = execFileSync('xwininfo', ['-root', '-tree']).toString();
  const ids = tree
    .split('\n')
    .filter((line) => line.includes(`"${title}"`))
    .map((line) => line.trim().split(' ')[0]);
  if (ids.length === 0) throw new Error(`no X window titled ${title}`);
  return ids.some((id) => execFileSync('xprop', ['-id', id, '_NET_WM_STATE']).toString().includes('_NET_WM_STATE_ABOVE'));
}

const savedAccount = 'E2E-ACC-7';
const savedGeometry = { width: 1000, height: 640, x: 130, y: 90 };

async function firstRun() {
  const { proc, driver, driverProc } = await launch(1);
  const main = await driver.handle();
  let version;

  await check('a command called from the page answers', async () => {
    const reply = await driver.invoke('get_version');
    if (!reply.ok || typeof reply.value !== 'string' || reply.value.length === 0) {
      throw new Error(`get_version answered ${JSON.stringify(reply)}`);
    }
    version = reply.value;
    const unknown = await driver.invoke('Get_version');
    if (unknown.ok || !/not found/.test(unknown.error)) throw new Error(`unknown command answered ${JSON.stringify(unknown)}`);
  });

  await check('the main window shows, and its title becomes "Orvane2 v" + the build text', async () => {
    expectEqual(await driver.run(`return document.visibilityState;`), 'visible', 'main visibility');
    await until('the title', async () => (await driver.windowOp('title')).value === `Orvane2 v${version}`);
    const size = (await driver.windowOp('inner_size')).value;
    expectEqual(size, { width: 1400, height: 800 }, 'inner size of main');
  });

  const pageText = (selector) => driver.run(`return document.querySelector(args[0])?.textContent ?? null;`, selector);

  await check('the main view mounts at the plain address, and the failed start-up connect shows as an error', async () => {
    expectEqual(await driver.run(`return location.search;`), '', 'main address');
    await until('the main view', async () => (await pageText('[data-view="main"]')) !== null);
    const status = await until('the connect error', async () => {
      const text = await pageText('[data-field="brokerStatus"]');
      return text && text.startsWith('Error: ') ? text : null;
    });
    if (!/^Error: Connection failed: /.test(status)) throw new Error(`the status reads ${status}`);
    expectEqual(await pageText('.connect-button'), 'Connect IBKR', 'the connect button after the failure');
  });

  await check('a long connect error is cut with an ellipsis and leaves the symbol box its width', async () => {
    const widths = () =>
      driver.run(`const width = (s) => document.querySelector(s).getBoundingClientRect().width;
        const status = document.querySelector('[data-field="brokerStatus"]');
        const toolbar = document.querySelector('.toolbar').getBoundingClientRect();
        const settings = document.querySelector('.settings-button').getBoundingClientRect();
        const group = document.querySelector('.symbol-group');
        return { box: width('.symbol-box'), groupWhole: group.scrollWidth <= group.clientWidth,
          cut: status.scrollWidth > status.clientWidth, title: status.title,
          settingsInside: settings.right <= toolbar.right + 0.5 && settings.width > 0 };`);
    const before = await widths();
    const long = 'Error: Connection failed: Failed to execute child process "dbus-launch" (No such file or directory) '.repeat(4).trim();
    // A status as the backend sends it, through the shell's own event path.
    await driver.run(
      `window.dispatchEvent(new CustomEvent('orvane-ipc', { detail: { event: 'connection-status', target: 'main',
        payload: { connected: false, account: null, status: args[0] } } }));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`,
      long,
    );
    const after = await widths();
    writeFileSync(join(out, 'main-window-long-error.png'), Buffer.from(await driver.screenshot(), 'base64'));
    expectEqual(after, { box: before.box, groupWhole: true, cut: true, title: long, settingsInside: true }, 'the toolbar under a long error');
  });

  await check('"connection-status" from the backend reaches the page', async () => {
    // disconnect_broker tells every window, connected or not.
    expectEqual(await driver.invoke('disconnect_broker'), { ok: true, value: null }, 'disconnect answer');
    await until('the status from the event', async () => (await pageText('[data-field="brokerStatus"]')) === 'Disconnected');
  });

  await check('screenshot of the main window', async () => {
    // The shot is of the last painted frame; two frames make sure the texts set at start-up are in it.
    await driver.run(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
    const png = Buffer.from(await driver.screenshot(), 'base64');
    if (png.length < 100 || png.toString('latin1', 1, 4) !== 'PNG') throw new Error('not a PNG');
    writeFileSync(join(out, 'main-window.png'), png);
    const text = await pageText('[data-view="main"]');
    // Positions and orders start hidden: the "o" key shows them (checked with the keys below).
    for (const shown of ['Connect', 'Time & Sales', 'Bid Sz', 'OFF', `v${version}`]) {
      if (!text.includes(shown)) throw new Error(`the main window does not show ${shown}: ${text}`);
    }
  });

  await check('the page cannot navigate away from the application', async () => {
    await driver.run(`location.href = 'https://example.invalid/'; await new Promise((r) => setTimeout(r, 300));`).catch(() => {});
    const href = await driver.run(`return location.href;`);
    if (!href.startsWith('app://main/')) throw new Error(`the view went to ${href}`);
  });

  await check('local storage takes a value', async () => {
    await driver.run(`localStorage.setItem('orvane2-e2e', args[0]); return true;`, token);
  });

  await check('open_detached_panel opens the panel; closing it hides it and emits "detached-panel-closed"', async () => {
    await driver.run(`window.__closed = 0;
      addEventListener('orvane-ipc', (e) => { if (e.detail.event === 'detached-panel-closed') window.__closed += 1; });
      return true;`);
    expectEqual(await driver.invoke('open_detached_panel', { alwaysOnTop: false }), { ok: true, value: null }, 'open answer');
    const handles = await until('the panel window', async () => {
      const all = await driver.handles();
      return all.length === 2 ? all : null;
    });
    const panel = handles.find((h) => h !== main);
    await driver.switchTo(panel);
    await until('the panel page', () => driver.run(`return !!window.__ORVANE_IPC__ && document.readyState === 'complete';`));
    expectEqual(await driver.run(`return location.search;`), '?view=detached', 'panel view');
    await until('the Positions & Orders view', async () => (await pageText('[data-view="detached"]')) !== null);
    expectEqual((await driver.windowOp('title')).value, 'Positions & Orders', 'panel title');
    expectEqual((await driver.windowOp('inner_size')).value, { width: 420, height: 600 }, 'panel size');
    await driver.run(`window.__kept = 'same page'; return true;`);

    // A close request as the close button makes it (WebDriver's own close would count the window as gone).
    await driver.run(`setTimeout(() => window.close(), 0); return true;`);
    await driver.switchTo(main);
    await until('"detached-panel-closed" in main', async () => (await driver.run(`return window.__closed;`)) === 1);
    expectEqual((await driver.handles()).length, 2, 'windows after closing the panel');
    await driver.switchTo(panel);
    await until('the panel hidden', async () => (await driver.run(`return document.visibilityState;`)) === 'hidden');

    await driver.switchTo(main);
    expectEqual(await driver.invoke('open_detached_panel', { alwaysOnTop: true }), { ok: true, value: null }, 'reopen answer');
    await driver.switchTo(panel);
    await until('the panel shown again', async () => (await driver.run(`return document.visibilityState;`)) === 'visible');
    expectEqual(await driver.run(`return window.__kept;`), 'same page', 'the panel page survives hiding');
    await driver.switchTo(main);
    const missing = await driver.invoke('open_detached_panel', {});
    if (missing.ok || !/alwaysOnTop/.test(missing.error)) throw new Error(`missing alwaysOnTop answered ${JSON.stringify(missing)}`);
  });

  await check('open_locator_panel opens the Short Locates view', async () => {
    await driver.switchTo(main);
    const before = await driver.handles();
    expectEqual(await driver.invoke('open_locator_panel', { alwaysOnTop: false }), { ok: true, value: null }, 'open answer');
    const handles = await until('the locator window', async () => {
      const all = await driver.handles();
      return all.length === before.length + 1 ? all : null;
    });
    await driver.switchTo(handles.find((h) => !before.includes(h)));
    await until('the locator page', () => driver.run(`return !!window.__ORVANE_IPC__ && document.readyState === 'complete';`));
    expectEqual(await driver.run(`return location.search;`), '?view=locator', 'locator address');
    await until('the Short Locates view', async () => (await pageText('[data-view="locator"]')) !== null);
    expectEqual(await driver.run(`return document.querySelector('[data-view="main"], [data-view="detached"]');`), null, 'other views');
    await driver.switchTo(main);
    expectEqual(await driver.invoke('close_locator_panel'), { ok: true, value: null }, 'close answer');
  });

  await check('keys: the one that dismisses the overlay runs nothing, "a" stores always-on-top, "o" shows the book', async () => {
    await driver.switchTo(main);
    let panel;
    for (const handle of await driver.handles()) {
      await driver.switchTo(handle);
      if ((await driver.windowOp('title')).value === 'Positions & Orders') panel = handle;
    }
    await driver.switchTo(main);
    await driver.invoke('close_detached_panel');
    const panelShown = async () => {
      await driver.switchTo(panel);
      const state = await driver.run(`return document.visibilityState;`);
      await driver.switchTo(main);
      return state;
    };

    await until('the start overlay', () => driver.run(`return document.querySelector('[data-overlay]') !== null;`));
    await driver.keys('t');
    await until('the overlay gone', () => driver.run(`return document.querySelector('[data-overlay]') === null;`));
    await driver.keys('a');
    await until('always-on-top stored', async () => (await driver.run(`return localStorage.getItem('orvane2-aot');`)) === 'true');
    // Keys are handled in order: had "t" run, its panel would be open by now.
    expectEqual(await panelShown(), 'hidden', 'the panel after the key that dismissed the overlay');

    await driver.keys('o');
    await until('positions and orders shown by "o"', () => driver.run(`return document.querySelector('[data-pane="positions"]') !== null;`));
    await driver.run(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
    writeFileSync(join(out, 'main-window-book.png'), Buffer.from(await driver.screenshot(), 'base64'));
    await driver.keys('a');
    await until('always-on-top off', async () => (await driver.run(`return localStorage.getItem('orvane2-aot');`)) === 'false');
  });

  // After the keys: positions and orders are shown by now.
  await marketPaneChecks({ driver, main, check, until, out, results });

  await check('Shift+D sends toggle_debug: its line is in the process log and its state on the page', async () => {
    await driver.switchTo(main);
    await driver.keys([SHIFT, 'D']);
    await until('the debug line', () => proc.output.stderr.includes('[debug] Debug logging ENABLED by user'), 20000);
    await until('the page shows it', async () => ((await pageText('[data-view="main"]')) ?? '').includes('Debug ON'));
    await driver.keys([SHIFT, 'D']);
    await until('the second debug line', () => proc.output.stderr.includes('[debug] Debug logging DISABLED by user'), 20000);
  });

  await check('settings saved in the dialog reach the backend, and the theme is kept', async () => {
    await driver.switchTo(main);
    await driver.keys('\uE00C');
    await until('the dialog', () => driver.run(`return document.querySelector('[data-dialog]')?.hidden === false;`));
    await onElement(driver, fieldXpath('Account ID'), (e) => driver.type(e, savedAccount));
    await saveSettings(driver);
    await onElement(driver, `//button[@data-tab='trade_keys']`, (e) => driver.click(e));
    // The rows are there once get_hotkeys has answered: the configuration's defaults have trading keys.
    await until('the trading rows', () => driver.run(`return document.querySelectorAll('.settings-qty').length > 0;`));
    await onElement(driver, `//button[contains(@class,'settings-add')]`, (e) => driver.click(e));
    await onElement(driver, `(//input[contains(@class,'settings-key')])[last()]`, (e) => driver.type(e, 'Shift+1'));
    await saveSettings(driver);
    await driver.keys('\uE00C');
    const config = (await driver.invoke('get_config')).value;
    expectEqual([config.account_id, config.theme, config.gateway_address], [savedAccount, 'midnight', '127.0.0.1:1'], 'get_config');
    const hotkeys = (await driver.invoke('get_hotkeys')).value;
    if (!hotkeys.some((b) => b.key === '!' && b.action === 'limit_buy')) throw new Error(`saved hotkeys: ${JSON.stringify(hotkeys)}`);
  });

  await check('the main window stores its size and place once it has been moved', async () => {
    await driver.switchTo(main);
    const { width, height, x, y } = savedGeometry;
    await driver.windowOp('set_size', { width, height });
    await driver.windowOp('set_position', { x, y });
    await until('the stored geometry', async () => {
      const text = await driver.run(`return localStorage.getItem('orvane2-window-geo');`);
      return text && JSON.stringify(JSON.parse(text)) === JSON.stringify(savedGeometry);
    });
  });

  await check('closing "main" ends the process with status 0', async () => {
    await driver.switchTo(main);
    await driver.closeWindow().catch(() => {});
    const { code, signal } = await exitOf(proc, 20000);
    expectEqual({ code, signal }, { code: 0, signal: null }, 'exit');
  });
  await stopDriver(driver, driverProc);
}

async function secondRun() {
  const { proc, driver, driverProc } = await launch(2);
  await check('a value put in local storage survives a restart', async () => {
    expectEqual(await driver.run(`return localStorage.getItem('orvane2-e2e');`), token, 'stored value');
  });
  await check('the window comes back at the size and place it had', async () => {
    const { width, height, x, y } = savedGeometry;
    const same = (a, b) => JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));
    await until('the restored size', async () => same((await driver.windowOp('inner_size')).value, { width, height }));
    await until('the restored place', async () => same((await driver.windowOp('outer_position')).value, { x, y }));
  });
  await check('the saved settings are still there: the dialog, the overlay and the configuration', async () => {
    const trading = await until('the overlay with the saved key', async () => {
      const text = await driver.run(`return document.querySelector('[data-column="trading"]')?.textContent ?? '';`);
      return text.includes('Shift+!Limit Buy') ? text : null;
    });
    if (!trading.includes('Shift+!Limit Buy')) throw new Error(`the overlay lists ${trading}`);
    await driver.keys('z');
    await until('the overlay gone', () => driver.run(`return document.querySelector('[data-overlay]') === null;`));
    await driver.keys('\uE00C');
    await until('the account in the dialog', async () =>
      (await driver.run(`return document.evaluate(args[0], document, null, 9, null).singleNodeValue?.value;`, fieldXpath('Account ID'))) === savedAccount);
    const config = (await driver.invoke('get_config')).value;
    expectEqual([config.account_id, config.theme], [savedAccount, 'midnight'], 'get_config after the restart');
    await driver.keys('\uE00C');
    await until('the dialog closed', () => driver.run(`return document.querySelector('[data-dialog]')?.hidden === true;`));
  });
  // Without a window manager (Xvfb) only a window's first showing carries the hint, so these panels are new here.
  await check('panels opened by keys carry always-on-top: "l" without it, then "a" and "t" with it', async () => {
    const main = await driver.handle();
    await driver.keys('l');
    await until('the Short Locates window', async () => (await driver.handles()).length === 2);
    if (keptAbove('Short Locates')) throw new Error('the Short Locates panel is kept above without being asked');
    await driver.keys('a', 't');
    await until('the Positions & Orders window', async () => (await driver.handles()).length === 3);
    await until('the panel kept above', () => keptAbove('Positions & Orders'), 20000);
    await driver.switchTo(main);
  });
  await check('a place off the screen is stored for the next start', async () => {
    // Off the screen since: the next start must bring the window back onto it.
    await driver.run(`localStorage.setItem('orvane2-window-geo', args[0]); return true;`, JSON.stringify({ width: 1000, height: 640, x: 5000, y: 4000 }));
  });
  await check('close_window ends the process with status 0', async () => {
    await driver.invoke('close_window').catch(() => {});
    const { code, signal } = await exitOf(proc, 20000);
    expectEqual({ code, signal }, { code: 0, signal: null }, 'exit');
  });
  await stopDriver(driver, driverProc);
}

// Another connection's write lock on the order log: the logger's inserts wait for it (its busy timeout is
// 5 s), so the orders queued meanwhile are still queued when the exit starts.
async function holdWriteLock(db) {
  const sqlite = spawn('sqlite3', [db], { stdio: ['pipe', 'pipe', 'pipe'] });
  children.add(sqlite);
  const exited = new Promise((resolve) => sqlite.once('exit', (code) => (children.delete(sqlite), resolve(code))));
  let said = '';
  sqlite.stdout.on('data', (data) => (said += data));
  sqlite.stderr.on('data', (data) => (said += data));
  sqlite.stdin.write(".timeout 5000\nBEGIN EXCLUSIVE;\nSELECT 'locked';\n");
  await until('the write lock on orders.db', () => said.includes('locked'), 10000, 50);
  return async () => {
    sqlite.stdin.end('COMMIT;\n.quit\n');
    const timeout = sleep(5000).then(() => 'timeout');
    if ((await Promise.race([exited, timeout])) !== 0) throw new Error(`sqlite3 did not release the lock: ${said}`);
  };
}

// The runs share one configuration folder, so each counts its own orders.
const orderRows = (db, run) =>
  Number(execFileSync('sqlite3', [db, `SELECT count(*) FROM orders WHERE order_id LIKE 'e2e-${run}-%';`]).toString().trim());

const testOrders = (run, count) =>
  Array.from({ length: count }, (_, i) => ({ orderId: `e2e-${run}-${i}`, version: 1, instrument: 'AAPL', status: 'WORKING' }));

// Queues 200 order states behind the lock, asks for the exit with `exit`, releases the lock a second later and
// expects every row in orders.db once the process has ended with `expected`.
async function expectQueuedOrdersWritten(run, proc, driver, exit, expected) {
  const started = await driver.invoke('automation_log_orders', { accountId: 'ACC-E2E', orders: [] });
  if (!started.ok) throw new Error(`automation_log_orders answered ${JSON.stringify(started)}`);
  const db = started.value;
  const release = await holdWriteLock(db);
  try {
    for (let batch = 0; batch < 4; batch += 1) {
      const orders = testOrders(run, 200).slice(batch * 50, batch * 50 + 50);
      const reply = await driver.invoke('automation_log_orders', { accountId: 'ACC-E2E', orders });
      if (!reply.ok) throw new Error(`automation_log_orders answered ${JSON.stringify(reply)}`);
    }
    expectEqual(orderRows(db, run), 0, 'rows written while the lock is held');
    await exit();
    await sleep(1000);
  } finally {
    await release();
  }
  const { code, signal } = await exitOf(proc, 20000);
  expectEqual({ code, signal }, expected, 'exit');
  expectEqual(orderRows(db, run), 200, 'rows in orders.db after the exit');
}

async function thirdRun() {
  const { proc, driver, driverProc } = await launch(3, {
    args: ['-d'],
    extraEnv: { GTK_MODULES: 'orvane-e2e-missing-module' },
  });
  await check('a stored place off the screen is brought back onto it', async () => {
    await until('the window on the screen', async () => {
      const size = (await driver.windowOp('inner_size')).value;
      const at = (await driver.windowOp('outer_position')).value;
      return size.width === 1000 && at.x === 1920 - 1000 && at.y === 1080 - 640;
    });
  });
  await check('-d with ORVANE_DEBUG unset starts the debug log enabled', async () => {
    const reply = await driver.invoke('toggle_debug');
    if (!reply.ok || reply.value.enabled !== false) throw new Error(`the first toggle_debug answered ${JSON.stringify(reply)}`);
    await until('the debug line', () => proc.output.stderr.includes('[debug] Debug logging DISABLED by user'), 20000);
  });
  await check("GTK's messages are records of the program's logger", async () => {
    const plain = () => proc.output.stdout.replace(/\x1b\[[0-9;]*m/g, '');
    await until('the record', () => /Z +INFO Gtk: Failed to load module "orvane-e2e-missing-module"/.test(plain()), 20000);
  });
  await check('order states queued when "main" closes are in orders.db afterwards', async () => {
    await expectQueuedOrdersWritten(3, proc, driver, () => driver.closeWindow().catch(() => {}), { code: 0, signal: null });
  });
  await stopDriver(driver, driverProc);
}

async function fourthRun() {
  const { proc, driver, driverProc } = await launch(4);
  await check('without -d and with ORVANE_DEBUG unset the debug log starts disabled', async () => {
    const reply = await driver.invoke('toggle_debug');
    if (!reply.ok || reply.value.enabled !== true) throw new Error(`the first toggle_debug answered ${JSON.stringify(reply)}`);
  });
  await check('order states queued at SIGTERM are in orders.db afterwards; the exit status is 128 + 15', async () => {
    await expectQueuedOrdersWritten(4, proc, driver, async () => proc.kill('SIGTERM'), { code: 143, signal: null });
  });
  await stopDriver(driver, driverProc);
}

harness.main(
  async () => {
    await firstRun();
    await secondRun();
    await thirdRun();
    await fourthRun();
  },
  { limitMs: 240000, root, what: 'desktop e2e' },
);
