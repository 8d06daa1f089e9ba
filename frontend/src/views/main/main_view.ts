// The page of the window "main". Its start runs step by step; a step that fails is skipped and leaves the
// defaults, so the window always shows what the backend sends.
import { currentWindow, ready } from '../../bridge/bridge';
import { type Backend, shellBackend } from '../../bridge/contract';
import { el, setShown } from '../../dom/element';
import { mainHotkeys, type MainHotkeys } from '../../hotkeys/main_hotkeys';
import type { TradeActions } from '../../hotkeys/run_action';
import { mainPanes } from '../../layout/main_panes';
import { MainViewState } from '../../layout/main_view_state';
import { followGeometry, type GeometryWindow, pageScreen, restoreGeometry, type ScreenArea } from '../../layout/window_geometry';
import { settingsDialog } from '../../settings/settings_dialog';
import type { SettingsForm } from '../../settings/settings_form';
import { pageStorage, readLastSymbol, type TextStorage } from '../../store/stored_settings';
import { WindowStore } from '../../store/window_store';
import { ordersBlock, positionsBlock } from '../snapshot_tables';
import { metricsBar, toolbar } from './toolbar';
import { statusBar } from './status_bar';

export interface MainViewDeps {
  backend?: Backend;
  store?: WindowStore;
  storage?: TextStorage;
  setTitle?: (title: string) => Promise<void>;
  setAlwaysOnTop?: (on: boolean) => Promise<void>;
  window?: GeometryWindow;
  screen?: () => Promise<ScreenArea | null>;
  trade?: TradeActions;
  ready?: () => Promise<void>;
}

// Until the order bar's trade actions are wired in, a trading key only says that it did nothing.
const noTradeActions: TradeActions = {
  orderAction: (action) => console.error(`${action}: trade actions are not available`),
  closeAction: (action) => console.error(`${action}: trade actions are not available`),
};

export interface MainView {
  store: WindowStore;
  view: MainViewState;
  hotkeys: MainHotkeys;
  settings: SettingsForm;
}

interface StartContext {
  store: WindowStore;
  backend: Backend;
  view: MainViewState;
  hotkeys: MainHotkeys;
  settings: SettingsForm;
  storage: TextStorage | undefined;
  trade: TradeActions;
  setTitle: (title: string) => Promise<void>;
  window: GeometryWindow;
  screen: () => Promise<ScreenArea | null>;
  splash: { secs: number };
}

export async function startMainView(ctx: StartContext): Promise<void> {
  const { store, backend, view } = ctx;
  store.initListeners();
  // Subscribed before the page says it is ready, like every other event it follows.
  view.followPanelClosing();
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
    followGeometry(ctx.window, ctx.storage);
  } catch (error) {
    console.error('window geometry failed:', error);
  }
  view.applyStoredAlwaysOnTop();
  await startUiSettings(ctx);
  await ctx.trade.loadCloseSettings?.();
  await ctx.settings.load();
}

async function startUiSettings(ctx: StartContext): Promise<void> {
  const { store, backend } = ctx;
  let ui;
  try {
    ui = await backend.call('get_ui_settings');
  } catch {
    return;
  }
  if (typeof ui?.splash_timeout_secs === 'number') ctx.splash.secs = ui.splash_timeout_secs;
  const lastSymbol = readLastSymbol(ctx.storage);
  if (lastSymbol) store.set({ l2Symbol: lastSymbol });
  if (ui?.auto_connect_broker === true) void store.connectBroker();
}

const browserScreen = async () => pageScreen(await currentWindow.scaleFactor().catch(() => 1));

export function mountMainView(root: HTMLElement, deps: MainViewDeps = {}): WindowStore {
  return mountMainWindow(root, deps).store;
}

export function mountMainWindow(root: HTMLElement, deps: MainViewDeps = {}): MainView {
  const backend = deps.backend ?? shellBackend;
  const storage = 'storage' in deps ? deps.storage : pageStorage();
  const store = deps.store ?? new WindowStore({ backend, diagnostics: true, storage });
  const trade = deps.trade ?? noTradeActions;
  const view = new MainViewState({
    backend,
    storage,
    setAlwaysOnTop: deps.setAlwaysOnTop ?? currentWindow.setAlwaysOnTop,
  });
  const splash = { secs: 60 };

  // The level-2 pane and time and sales are mounted into these by their components.
  const level2 = el('div', { class: 'level2-pane' });
  const timeAndSales = el('div', { class: 'tas-pane' });
  const panes = mainPanes(view, {
    level2,
    timeAndSales,
    positions: positionsBlock(store),
    orders: ordersBlock(store),
  });
  const metrics = el('div', { class: 'metrics-line' }, metricsBar(store));
  const status = statusBar(store);
  const main = el('main', { class: 'view view-main', attrs: { 'data-view': 'main' } });
  const hotkeys = mainHotkeys({
    store,
    backend,
    view,
    trade,
    storage,
    overlayParent: main,
    splashTimeoutSecs: () => splash.secs,
  });
  const dialog = settingsDialog({
    backend,
    store,
    storage,
    reloadBindings: hotkeys.loadBindings,
    onClosed: () => void trade.loadCloseSettings?.(),
  });
  view.watch(['layout'], () => {
    const compact = view.flags.layout === 'compact';
    setShown(metrics, !compact);
    status.classList.toggle('compact', compact);
    main.dataset.layout = view.flags.layout;
  });
  main.append(toolbar(store), metrics, panes.element, status, dialog.element);
  root.replaceChildren(main);
  hotkeys.showOverlay();

  void startMainView({
    store,
    backend,
    view,
    hotkeys,
    settings: dialog.form,
    storage,
    trade,
    setTitle: deps.setTitle ?? currentWindow.setTitle,
    window: deps.window ?? currentWindow,
    screen: deps.screen ?? browserScreen,
    splash,
  });
  // Events wait in the shell until the page says it listens; the subscriptions above are made by now.
  (deps.ready ?? ready)().catch((error) => console.error('[bridge] ready failed:', error));
  return { store, view, hotkeys, settings: dialog.form };
}
