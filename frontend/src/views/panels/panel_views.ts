// The two panel windows. Each page has its own store; the panels learn the state they missed by asking for it
// when they start, and follow the events from then on.
import { ready } from '../../bridge/bridge';
import { type Backend, shellBackend, type ShortLocateRequest } from '../../bridge/contract';
import { el, setShown, setText } from '../../dom/element';
import { patchRows } from '../../dom/table_rows';
import { WindowStore } from '../../store/window_store';
import { ordersBlock, positionsBlock } from '../snapshot_tables';

export interface PanelDeps {
  backend?: Backend;
  ready?: () => Promise<void>;
}

export async function startPositionsOrders(store: WindowStore, backend: Backend): Promise<void> {
  store.initListeners();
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
    store.mergeOrders(await backend.call('get_session_orders'));
  } catch (error) {
    console.error('get_session_orders failed:', error);
  }
}

export function mountPositionsOrdersView(root: HTMLElement, deps: PanelDeps = {}): WindowStore {
  const backend = deps.backend ?? shellBackend;
  const store = new WindowStore({ backend });
  root.replaceChildren(
    el('main', { class: 'view view-detached', attrs: { 'data-view': 'detached' } }, positionsBlock(store), ordersBlock(store)),
  );
  void startPositionsOrders(store, backend);
  (deps.ready ?? ready)().catch((error) => console.error('[bridge] ready failed:', error));
  return store;
}

function locateRow(r: ShortLocateRequest) {
  const rate = r.quote && typeof r.quote.ratePerShare === 'number' ? r.quote.ratePerShare.toFixed(4) : '-';
  const quantity = String(r.requestedQuantity ?? '');
  return { cells: [r.createdAt ?? '', r.symbol ?? '', quantity, r.status ?? '', rate, r.destination ?? ''] };
}

export function mountShortLocatesView(root: HTMLElement, deps: PanelDeps = {}): WindowStore {
  const backend = deps.backend ?? shellBackend;
  const store = new WindowStore({ backend });
  const body = document.createElement('tbody');
  const table = el(
    'table',
    {},
    el('thead', {}, el('tr', {}, ...['Time', 'Sym', 'Qty', 'Status', 'Rate', 'Destination'].map((h) => el('th', {}, h)))),
    body,
  );
  const empty = el('div', { class: 'empty-note' }, 'No locate requests');
  const destinations = el('div', { class: 'block-title' });
  const connection = el('div', { class: 'muted' });
  store.watch(['shortLocateRequests'], () => {
    const requests = store.state.shortLocateRequests;
    patchRows(body, requests.map(locateRow));
    setShown(table, requests.length > 0);
    setShown(empty, requests.length === 0);
  });
  store.watch(['shortLocateDestinations'], () => {
    const list = store.state.shortLocateDestinations;
    setText(destinations, list.length > 0 ? `Destinations: ${list.join(', ')}` : 'No destinations');
  });
  store.watch(['brokerStatus'], () => setText(connection, store.state.brokerStatus));
  root.replaceChildren(
    el('main', { class: 'view view-locator', attrs: { 'data-view': 'locator' } }, connection, destinations, table, empty),
  );
  store.initLocatorListeners();
  store.fetchShortLocateState();
  (deps.ready ?? ready)().catch((error) => console.error('[bridge] ready failed:', error));
  return store;
}
