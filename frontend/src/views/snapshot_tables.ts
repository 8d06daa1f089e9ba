// The snapshot in plain tables: positions as the broker lists them, and every order the window has seen,
// newest first. The main window and the Positions & Orders panel both show them.
import type { Order, Position } from '../bridge/contract';
import { el, setShown, setText } from '../dom/element';
import { patchRows, type RowCells } from '../dom/table_rows';
import { formatPrice, formatQuantity } from '../format/display_formats';
import { orderTime } from '../store/orders';
import type { WindowStore } from '../store/window_store';

const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);

const text = (value: string | null | undefined) => (value === null || value === undefined || value === '' ? '--' : value);

function table(headers: readonly string[]): { table: HTMLTableElement; body: HTMLTableSectionElement } {
  const head = el('thead', {}, el('tr', {}, ...headers.map((h) => el('th', {}, h))));
  const body = document.createElement('tbody');
  return { table: el('table', {}, head, body), body };
}

function signClass(value: number | null | undefined): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value === 0) return 'num';
  return value > 0 ? 'num positive' : 'num negative';
}

function positionRow(p: Position): RowCells {
  return {
    cells: [text(p.symbol), formatQuantity(p.quantity), formatPrice(p.costBasis), formatPrice(p.cost)],
    cellClasses: ['symbol', signClass(p.quantity), 'num', 'num'],
  };
}

export function newestFirst(orders: Iterable<Order>): Order[] {
  return [...orders].sort((a, b) => {
    const ta = orderTime(a);
    const tb = orderTime(b);
    return ta < tb ? 1 : ta > tb ? -1 : 0;
  });
}

function orderRow(o: Order): RowCells {
  const status = text(o.status);
  const rejected = o.status === 'REJECTED' && o.rejectReason ? `${status}: ${o.rejectReason}` : status;
  const side = o.side === 'BUY' ? 'bid' : o.side === 'SELL' ? 'ask' : '';
  return {
    cells: [
      text(o.instrument),
      text(o.side),
      text(o.type),
      formatQuantity(o.quantity),
      formatPrice(o.limitPrice),
      formatPrice(o.averagePrice),
      rejected,
      text(orderTime(o)),
    ],
    rowClass: FINAL_STATUSES.has(o.status ?? '') ? 'final' : '',
    cellClasses: ['symbol', side, '', 'num', 'num', 'num', '', 'muted'],
    cellTitles: [undefined, undefined, undefined, undefined, undefined, undefined, rejected, undefined],
  };
}

function section(title: string, count: Text | null, content: HTMLElement, empty: HTMLElement): HTMLElement {
  const header = el('header', { class: 'block-title' }, title, count ? ' ' : null, count);
  return el('section', { class: 'snapshot-block' }, header, content, empty);
}

export function positionsBlock(store: WindowStore): HTMLElement {
  const { table: t, body } = table(['Symbol', 'Qty', 'Avg', 'Cost']);
  const note = el('div', { class: 'empty-note' });
  store.watch(['brokerConnected', 'tradingState'], () => {
    const { brokerConnected, tradingState } = store.state;
    const positions = brokerConnected && tradingState && Array.isArray(tradingState.positions) ? tradingState.positions : null;
    patchRows(body, (positions ?? []).map(positionRow));
    setShown(t, positions !== null && positions.length > 0);
    setShown(note, positions === null || positions.length === 0);
    setText(note, positions === null ? 'Connect to view positions' : 'No positions');
  });
  return section('Positions', null, t, note);
}

export function ordersBlock(store: WindowStore): HTMLElement {
  const { table: t, body } = table(['Symbol', 'Side', 'Type', 'Qty', 'Limit', 'Fill', 'Status', 'Time']);
  const note = el('div', { class: 'empty-note' });
  const count = document.createTextNode('');
  const render = () => {
    const { brokerConnected, tradingState } = store.state;
    const shown = brokerConnected && tradingState !== null;
    const orders = shown ? newestFirst(store.sessionOrders.values()) : [];
    patchRows(body, orders.map(orderRow));
    setText(count, shown ? String(orders.length) : '');
    setShown(t, orders.length > 0);
    setShown(note, orders.length === 0);
    setText(note, shown ? 'No orders' : 'Connect to view orders');
  };
  // Every snapshot's orders join the session's, so an order stays listed after it leaves the snapshot.
  store.watch(['tradingState'], () => store.mergeOrders(store.state.tradingState?.orders));
  store.watch(['brokerConnected', 'tradingState'], render);
  store.watchSessionOrders(render);
  return section('Orders', count, t, note);
}
