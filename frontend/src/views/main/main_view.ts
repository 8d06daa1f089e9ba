// The page of the window "main". Its start runs step by step; a step that fails is skipped and leaves the
// defaults, so the window always shows what the backend sends.
import { currentWindow, ready } from '../../bridge/bridge';
import { type Backend, shellBackend } from '../../bridge/contract';
import { el, setShown } from '../../dom/element';
import { Lifetime } from '../../dom/lifetime';
import { mainHotkeys, type MainHotkeys } from '../../hotkeys/main_hotkeys';
import type { TradeActions } from '../../hotkeys/run_action';
import { mainPanes } from '../../layout/main_panes';
import { MainViewState } from '../../layout/main_view_state';
import { followGeometry, type GeometryWindow, pageScreen, restoreGeometry, type ScreenArea } from '../../layout/window_geometry';
import { settingsDialog } from '../../settings/settings_dialog';
import type { SettingsForm } from '../../settings/settings_form';
import { pageStorage, readLastSymbol, type TextStorage } from '../../store/stored_settings';
import { type RunningConnection, WindowStore } from '../../store/window_store';
import { closePrice, defaultCloseSettings, loadCloseSettings } from '../../trading/close_price';
import { runTradeAction } from '../../trading/trade_actions';
import { mountOrdersTable, mountPositionsTable } from '../snapshot_tables';
import { mountDepthLadder } from './depth_ladder';
import { mountDepthStatsLine } from './depth_stats_line';
import { mountMetricsBar } from './metrics_bar';
import { mountOrderBar } from './order_bar';
import { mountStatusBar } from './status_bar';
import { mountTimeAndSales } from './time_and_sales';
import { mountToolbar } from './toolbar';

// The close rule of the main window's closes (the positions rows and the close hotkeys); reloaded whenever the
// settings may have changed it.
export const mainCloseSettings = defaultCloseSettings();

export interface MainViewDeps {
  backend?: Backend;
  store?: WindowStore;
  storage?: TextStorage;
  setTitle?: (title: string) => Promise<void>;
  setAlwaysOnTop?: (on: boolean) => Promise<void>;
  window?: GeometryWindow;
  screen?: () => Promise<ScreenArea | null>;
  ready?: () => Promise<void>;
}

export interface MainView {
  store: WindowStore;
  view: MainViewState;
  hotkeys: MainHotkeys;
  settings: SettingsForm;
  // Takes the view down with everything it started: timers, listeners, subscriptions, its store's included.
  dispose(): void;
}

interface StartContext extends Omit<MainView, 'dispose'> {
  life: Lifetime;
  backend: Backend;
  storage: TextStorage | undefined;
  trade: TradeActions;
  setTitle: (title: string) => Promise<void>;
  window: GeometryWindow;
  screen: () => Promise<ScreenArea | null>;
  learnSplashTimeout: (secs: number) => void;
}

export async function startMainView(ctx: StartContext): Promise<void> {
  const { store, backend, view } = ctx;
  store.initListeners();
  // Subscribed before the page says it is ready, like every other event it follows.
  ctx.life.own(view.followPanelClosing());
  // A page loaded while the backend runs (a reload, a web process that ended) shows what runs from its start,
  // and must not connect again over it.
  const connection = store.adoptRunningConnection();
  void store.adoptRunningL2Session();
  await ctx.hotkeys.loadBindings();
  try {
    const version = await backend.call('get_version');
    store.set({ version });
    await ctx.setTitle(`Orvane2 v${version}`);
  } catch (error) {
    console.error('get_version failed:', error);
  }
  try {
    await restoreGeometry(ctx.window, ctx.storage, await ctx.screen());
    ctx.life.own(followGeometry(ctx.window, ctx.storage));
  } catch (error) {
    console.error('window geometry failed:', error);
  }
  view.applyStoredAlwaysOnTop();
  await startUiSettings(ctx, connection);
  await ctx.trade.loadCloseSettings?.();
  await ctx.settings.load();
}

async function startUiSettings(ctx: StartContext, connection: Promise<RunningConnection | null>): Promise<void> {
  const { store, backend } = ctx;
  let ui;
  try {
    ui = await backend.call('get_ui_settings');
  } catch {
    ctx.learnSplashTimeout(DEFAULT_SPLASH_SECS);
    return;
  }
  ctx.learnSplashTimeout(typeof ui?.splash_timeout_secs === 'number' ? ui.splash_timeout_secs : DEFAULT_SPLASH_SECS);
  // A running session's symbol stands; the stored one is only the last symbol shown.
  const lastSymbol = readLastSymbol(ctx.storage);
  if (lastSymbol && store.state.l2Symbol === null) store.set({ l2Symbol: lastSymbol });
  if (ui?.auto_connect_broker !== true) return;
  // A second connect would replace the connection: DXtrade logs in again and every window loses its lists for
  // a while, and IBKR takes the next client id, so the orders placed so far become another client's. A connect
  // that runs is waited for already, and its outcome stands, a failure included.
  const running = await connection;
  if (running === 'connected' || running === 'connecting' || store.state.brokerConnected) return;
  void store.connectBroker();
}

const DEFAULT_SPLASH_SECS = 60;

const browserScreen = async () => pageScreen(await currentWindow.scaleFactor().catch(() => 1));

export function mountMainView(root: HTMLElement, deps: MainViewDeps = {}): WindowStore {
  return mountMainWindow(root, deps).store;
}

export function mountMainWindow(root: HTMLElement, deps: MainViewDeps = {}): MainView {
  const backend = deps.backend ?? shellBackend;
  const storage = 'storage' in deps ? deps.storage : pageStorage();
  const store = deps.store ?? new WindowStore({ backend, diagnostics: true, storage });
  const desk = { store, backend, close: mainCloseSettings };
  const trade: TradeActions = {
    orderAction: (action, binding) => runTradeAction(desk, action, binding),
    closeAction: (action) => runTradeAction(desk, action),
    loadCloseSettings: () => loadCloseSettings(backend, mainCloseSettings),
  };
  const view = new MainViewState({
    backend,
    storage,
    setAlwaysOnTop: deps.setAlwaysOnTop ?? currentWindow.setAlwaysOnTop,
  });
  // The overlay shown at start waits for this before it times itself: get_ui_settings answers only after the
  // overlay's own bindings, and 0 means it stays until a key or a click.
  let learnSplashTimeout: (secs: number) => void = () => {};
  const splashSecs = new Promise<number>((resolve) => {
    learnSplashTimeout = resolve;
  });
  const main = el('main', { class: 'view view-main', attrs: { 'data-view': 'main' } });
  // What the view and its start-up steps begin, stopped together when the view is taken down.
  const life = new Lifetime();

  const toolbar = mountToolbar(
    main,
    store,
    {
      layoutMode: view.flags.layout,
      alwaysOnTop: view.flags.alwaysOnTop,
      onCycleLayout: () => view.cycleLayout(),
      onToggleAot: () => view.toggleAlwaysOnTop(),
    },
    { backend },
  );
  life.own(toolbar.unmount);
  const compact = () => view.flags.layout === 'compact';
  const metrics = mountMetricsBar(main, store, { compact: compact() });
  life.own(metrics.unmount);
  // The order bar hides itself while disconnected; the compact layout hides its line as a whole.
  const orderLine = el('div', { class: 'order-line' });
  life.own(mountOrderBar(orderLine, store, { backend }));
  main.append(orderLine);

  const level2 = el('div', { class: 'pane market-pane' });
  const timeAndSales = el('div', { class: 'pane tape-pane' });
  const positions = el('div', { class: 'pane book-pane' });
  const orders = el('div', { class: 'pane book-pane' });
  life.own(mountDepthStatsLine(level2, store));
  life.own(mountDepthLadder(level2, store, { backend }));
  life.own(mountTimeAndSales(timeAndSales, store));
  life.own(
    mountPositionsTable(positions, store, { backend }, {
      getClosePrice: (side, symbol) => closePrice(store.state, mainCloseSettings, side, symbol),
    }),
  );
  life.own(mountOrdersTable(orders, store, { backend }));
  const panes = mainPanes(view, { level2, timeAndSales, positions, orders });
  life.own(panes.dispose);
  main.append(panes.element);
  const status = mountStatusBar(main, store, { compact: compact() }, { backend });
  life.own(status.unmount);

  const hotkeys = mainHotkeys({
    store,
    backend,
    view,
    trade,
    storage,
    overlayParent: main,
    splashTimeoutSecs: () => splashSecs,
  });
  life.own(hotkeys.dispose);
  const dialog = settingsDialog({
    backend,
    store,
    storage,
    reloadBindings: hotkeys.loadBindings,
    onClosed: () => void trade.loadCloseSettings?.(),
  });
  life.own(dialog.dispose);
  main.append(dialog.element);
  life.own(
    view.watch(['layout', 'alwaysOnTop'], () => {
      const { layout, alwaysOnTop } = view.flags;
      toolbar.update({ layoutMode: layout, alwaysOnTop });
      metrics.update({ compact: compact() });
      status.update({ compact: compact() });
      setShown(orderLine, !compact());
      main.dataset.layout = layout;
    }),
  );
  root.replaceChildren(main);
  life.own(() => main.remove());
  life.own(() => store.dispose());
  hotkeys.showOverlay();

  const parts = { store, view, hotkeys, settings: dialog.form };
  void startMainView({
    ...parts,
    life,
    backend,
    storage,
    trade,
    setTitle: deps.setTitle ?? currentWindow.setTitle,
    window: deps.window ?? currentWindow,
    screen: deps.screen ?? browserScreen,
    learnSplashTimeout,
  })
    // A start that broke off before the interface settings leaves the default, not an overlay without a timeout.
    .catch((error) => console.error('main view start failed:', error))
    .finally(() => learnSplashTimeout(DEFAULT_SPLASH_SECS));
  // Events wait in the shell until the page says it listens; the subscriptions above are made by now.
  (deps.ready ?? ready)().catch((error) => console.error('[bridge] ready failed:', error));
  return { ...parts, dispose: () => life.end() };
}
