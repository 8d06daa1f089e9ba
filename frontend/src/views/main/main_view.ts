// The page of the window "main". Its start runs step by step; a step that fails is skipped and leaves the
// defaults, so the window always shows what the backend sends.
import { currentWindow, ready } from '../../bridge/bridge';
import { type Backend, shellBackend } from '../../bridge/contract';
import { el } from '../../dom/element';
import { pageStorage, readAlwaysOnTop, readLastSymbol } from '../../store/stored_settings';
import { WindowStore } from '../../store/window_store';
import { closePrice, defaultCloseSettings, loadCloseSettings } from '../../trading/close_price';
import { mountOrdersTable, mountPositionsTable } from '../snapshot_tables';
import { mountDepthLadder } from './depth_ladder';
import { mountDepthStatsLine } from './depth_stats_line';
import { mountMetricsBar } from './metrics_bar';
import { mountOrderBar } from './order_bar';
import { mountStatusBar } from './status_bar';
import { mountTimeAndSales } from './time_and_sales';
import { mountToolbar } from './toolbar';

// Whether the view believes each panel window is open; the panels' closed events reset it.
export const panels = { detached: false, locator: false };

// The close rule of the main window's closes (the positions rows and the close hotkeys); reloaded whenever the
// settings may have changed it.
export const mainCloseSettings = defaultCloseSettings();

export interface MainViewDeps {
  backend?: Backend;
  store?: WindowStore;
  setTitle?: (title: string) => Promise<void>;
  setAlwaysOnTop?: (on: boolean) => Promise<void>;
  ready?: () => Promise<void>;
}

export async function startMainView(
  store: WindowStore,
  deps: Required<Omit<MainViewDeps, 'store' | 'ready'>>,
): Promise<void> {
  const { backend } = deps;
  store.initListeners();
  void loadCloseSettings(backend, mainCloseSettings);
  backend.on('detached-panel-closed', () => {
    panels.detached = false;
  });
  backend.on('locator-panel-closed', () => {
    panels.locator = false;
  });
  try {
    const version = await backend.call('get_version');
    store.set({ version });
    await deps.setTitle(`Orvane2 v${version}`);
  } catch (error) {
    console.error('get_version failed:', error);
  }
  if (readAlwaysOnTop(pageStorage())) {
    deps.setAlwaysOnTop(true).catch((error) => console.error('always on top failed:', error));
  }
  let ui;
  try {
    ui = await backend.call('get_ui_settings');
  } catch {
    return;
  }
  const lastSymbol = readLastSymbol(pageStorage());
  if (lastSymbol) store.set({ l2Symbol: lastSymbol });
  if (ui?.auto_connect_broker === true) void store.connectBroker();
}

export function mountMainView(root: HTMLElement, deps: MainViewDeps = {}): WindowStore {
  const backend = deps.backend ?? shellBackend;
  const store = deps.store ?? new WindowStore({ backend, diagnostics: true });
  const view = el('main', { class: 'view view-main', attrs: { 'data-view': 'main' } });
  const market = el('div', { class: 'pane market-pane' });
  const tape = el('div', { class: 'pane tape-pane' });
  const book = el('div', { class: 'pane book-pane' });
  mountToolbar(
    view,
    store,
    { layoutMode: 'standard', alwaysOnTop: false, onCycleLayout: () => {}, onToggleAot: () => {} },
    { backend },
  );
  mountMetricsBar(view, store, { compact: false });
  mountOrderBar(view, store, { backend });
  view.append(el('div', { class: 'main-panes' }, book, el('div', { class: 'market-column' }, market, tape)));
  mountStatusBar(view, store, { compact: false }, { backend });
  mountDepthStatsLine(market, store);
  mountDepthLadder(market, store, { backend });
  mountTimeAndSales(tape, store);
  mountPositionsTable(book, store, { backend }, {
    getClosePrice: (side, symbol) => closePrice(store.state, mainCloseSettings, side, symbol),
  });
  mountOrdersTable(book, store, { backend });
  root.replaceChildren(view);
  void startMainView(store, {
    backend,
    setTitle: deps.setTitle ?? currentWindow.setTitle,
    setAlwaysOnTop: deps.setAlwaysOnTop ?? currentWindow.setAlwaysOnTop,
  });
  // Events wait in the shell until the page says it listens; the subscriptions above are made by now.
  (deps.ready ?? ready)().catch((error) => console.error('[bridge] ready failed:', error));
  return store;
}
