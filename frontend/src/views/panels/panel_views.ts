// The two panel windows. Each page has its own store; the panels learn the state they missed by asking for it
// when they start, and follow the events from then on.
import { ready } from '../../bridge/bridge';
import { type Backend, shellBackend } from '../../bridge/contract';
import { el } from '../../dom/element';
import { WindowStore } from '../../store/window_store';
import { defaultCloseSettings, loadCloseSettings, panelClosePrice } from '../../trading/close_price';
import { mountOrdersTable, mountPositionsTable } from '../snapshot_tables';

import type { PanelView } from './short_locates_view';

export { mountShortLocatesView, type PanelView } from './short_locates_view';

export interface PanelDeps {
  backend?: Backend;
  ready?: () => Promise<void>;
}

export async function startPositionsOrders(store: WindowStore, backend: Backend): Promise<void> {
  store.initListeners();
  // The active symbol prices the panel's closes; the session may have started long before the panel.
  void store.adoptRunningL2Session();
  try {
    const answer = await backend.call('get_trading_state');
    const patch: Parameters<WindowStore['set']>[0] = {
      brokerConnected: answer.connected === true,
      brokerAccount: answer.account ?? null,
    };
    if (answer.state) patch.tradingState = answer.state;
    store.set(patch);
  } catch (error) {
    console.error('get_trading_state failed:', error);
  }
  try {
    // The log lists every version of an order, newest first, and a merge keeps the later of two versions whose
    // times are equal (orders without a time, as Interactive Brokers sends them): taken oldest first, the
    // newest version is the one kept, not the order's first state.
    store.mergeOrders([...(await backend.call('get_session_orders'))].reverse());
    // The log's states of one moment come in no set order: an order the snapshot holds is shown as it has it.
    store.mergeOrders(store.state.tradingState?.orders, { snapshot: true });
  } catch (error) {
    console.error('get_session_orders failed:', error);
  }
}

export function mountPositionsOrdersView(root: HTMLElement, deps: PanelDeps = {}): PanelView {
  const backend = deps.backend ?? shellBackend;
  const store = new WindowStore({ backend });
  const close = defaultCloseSettings();
  const positions = el('div', { class: 'panel-half' });
  const orders = el('div', { class: 'panel-half orders-half' });
  const unmount = [
    mountPositionsTable(positions, store, { backend }, {
      getClosePrice: (side, symbol) => panelClosePrice(store.state, close, side, symbol),
    }),
    mountOrdersTable(orders, store, { backend }, { resizable: true }),
  ];
  root.replaceChildren(el('main', { class: 'view view-detached', attrs: { 'data-view': 'detached' } }, positions, orders));
  void startPositionsOrders(store, backend).then(() => loadCloseSettings(backend, close));
  (deps.ready ?? ready)().catch((error) => console.error('[bridge] ready failed:', error));
  return {
    store,
    dispose: () => {
      for (const stop of unmount) stop();
      store.dispose();
      root.replaceChildren();
    },
  };
}
