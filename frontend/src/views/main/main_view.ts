// The page of the window "main". Its start runs step by step; a step that fails is skipped and leaves the
// defaults, so the window always shows what the backend sends.
import { currentWindow, ready } from '../../bridge/bridge';
import { type Backend, shellBackend } from '../../bridge/contract';
import { el } from '../../dom/element';
import { pageStorage, readAlwaysOnTop, readLastSymbol } from '../../store/stored_settings';
import { WindowStore } from '../../store/window_store';
import { ordersBlock, positionsBlock } from '../snapshot_tables';
import { metricsBar, toolbar } from './toolbar';
import { statusBar } from './status_bar';

// Whether the view believes each panel window is open; the panels' closed events reset it.
export const panels = { detached: false, locator: false };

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
  const body = el('div', { class: 'main-panes' }, positionsBlock(store), ordersBlock(store));
  root.replaceChildren(
    el(
      'main',
      { class: 'view view-main', attrs: { 'data-view': 'main' } },
      toolbar(store),
      metricsBar(store),
      body,
      statusBar(store),
    ),
  );
  void startMainView(store, {
    backend,
    setTitle: deps.setTitle ?? currentWindow.setTitle,
    setAlwaysOnTop: deps.setAlwaysOnTop ?? currentWindow.setAlwaysOnTop,
  });
  // Events wait in the shell until the page says it listens; the subscriptions above are made by now.
  (deps.ready ?? ready)().catch((error) => console.error('[bridge] ready failed:', error));
  return store;
}
