// The snapshot in two tables: the open positions with a close button each, and every order the window has seen,
// newest first, with the realised result of closing fills and a cancel button for working orders. The main
// window and the Positions & Orders panel both show them. Rows are kept by the order's and the position's key.
import './table_blocks.css';
import { errorText } from '../bridge/bridge';
import type { Backend, Order, Position } from '../bridge/contract';
import { el, setClass, setCutText, setShown, setText } from '../dom/element';
import { KeyedRows } from '../dom/keyed_rows';
import { formatPrice, formatQuantity, formatSigned } from '../format/display_formats';
import { orderKey, orderTime } from '../store/orders';
import type { Unwatch } from '../store/reactive';
import type { WindowStore } from '../store/window_store';
import { isSendablePrice, refusedPriceText } from '../trading/offset_price';
import { isFinal, realisedPnl } from '../trading/realised_pnl';

export const DEFAULT_COLUMN_WIDTHS = [64, 40, 50, 52, 60, 60, 64, 72, 80, 48] as const;
const MIN_COLUMN_WIDTH = 30;

const text = (value: string | null | undefined) => (value === null || value === undefined || value === '' ? '--' : value);

export type ClosePriceOf = (side: 'BUY' | 'SELL', symbol: string) => number | null;

export interface TableDeps {
  backend: Backend;
}

interface CellRow {
  tr: HTMLTableRowElement;
  cells: HTMLTableCellElement[];
}

function cellRow(classes: readonly string[]): CellRow {
  const tr = document.createElement('tr');
  const cells = classes.map((cls) => {
    const td = tr.insertCell();
    td.className = cls;
    return td;
  });
  return { tr, cells };
}

function signClass(node: Element, value: number | null | undefined, zeroIsGain: boolean): void {
  const known = typeof value === 'number' && Number.isFinite(value);
  setClass(node, 'positive', known && (zeroIsGain ? value >= 0 : value > 0));
  setClass(node, 'negative', known && value < 0);
}

function emptyRow(columns: number): { body: HTMLTableSectionElement; cell: HTMLTableCellElement } {
  const body = document.createElement('tbody');
  const cell = body.insertRow().insertCell();
  cell.colSpan = columns;
  cell.className = 'empty-note';
  return { body, cell };
}

// A row's failure stands in the block's title line, never above the rows: a line that came and went there would
// move every row under the pointer, and a click again on the same place would act on another row.
function section(title: string, count: Text | null, error: HTMLElement, ...content: HTMLElement[]): HTMLElement {
  const name = el('span', {}, title, count ? ' ' : null, count ? el('span', { class: 'count' }, count) : null);
  const header = el('header', { class: 'block-title' }, name, error);
  return el('section', { class: 'snapshot-block' }, header, ...content);
}

const ROW_ERROR_SHOWN_MS = 8_000;

// A row's command that failed says so in its block, in either window, until the next one or for a while. A long
// text is cut where it stands and shown whole in its tooltip.
function errorLine(): { node: HTMLElement; show: (text: string) => void; stop: () => void } {
  const node = el('span', { class: 'block-error negative', attrs: { 'data-field': 'rowError' } });
  node.hidden = true;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const show = (text: string) => {
    if (timer !== null) clearTimeout(timer);
    setCutText(node, text);
    setShown(node, true);
    timer = setTimeout(() => {
      timer = null;
      setShown(node, false);
    }, ROW_ERROR_SHOWN_MS);
  };
  const stop = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return { node, show, stop };
}

// One command per row at a time: a double click sends it once.
async function whileDisabled(button: HTMLButtonElement, send: () => Promise<unknown>): Promise<void> {
  if (button.disabled) return;
  button.disabled = true;
  try {
    await send();
  } finally {
    button.disabled = false;
  }
}

function headed(headers: readonly string[], ...bodies: HTMLTableSectionElement[]): HTMLTableElement {
  const head = el('thead', {}, el('tr', {}, ...headers.map((h) => el('th', {}, h))));
  return el('table', {}, head, ...bodies);
}

const positionKey = (p: Position) => p.uid ?? p.positionKey?.positionCode ?? p.positionKey?.instrumentId ?? p.symbol ?? '';

export interface PositionsOptions {
  getClosePrice: ClosePriceOf;
}

export function mountPositionsTable(
  host: HTMLElement,
  store: WindowStore,
  deps: TableDeps,
  options: PositionsOptions,
): () => void {
  const body = document.createElement('tbody');
  const empty = emptyRow(5);
  setText(empty.cell, 'No positions');
  const t = headed(['Symbol', 'Qty', 'Avg', 'Cost', ''], body, empty.body);
  const note = el('div', { class: 'empty-note' }, 'Connect to view positions');

  const failure = errorLine();
  const close = (p: Position, button: HTMLButtonElement) => {
    const symbol = p.symbol ?? '';
    const side = (p.quantity ?? 0) > 0 ? 'SELL' : 'BUY';
    const price = options.getClosePrice(side, symbol);
    if (price !== null && !isSendablePrice(price)) {
      failure.show(refusedPriceText(`${side} ${symbol} to close`, price));
      return;
    }
    void whileDisabled(button, () =>
      deps.backend
        .call('close_symbol_position', { symbol, fraction: 1, price })
        .catch((error) => {
          console.error('close_symbol_position failed:', error);
          failure.show(`Close ${symbol} failed: ${errorText(error)}`);
        }),
    );
  };
  const rows = new KeyedRows<Position, CellRow & { position: Position }>(
    body,
    (p) => {
      const row = { ...cellRow(['symbol', 'num', 'num', 'num', 'action']), position: p };
      const button = el('button', { class: 'row-button' }, 'X');
      button.addEventListener('click', () => close(row.position, button));
      row.cells[4].append(button);
      return row;
    },
    (row, p) => {
      row.position = p;
      // Every cell cuts what is longer than its column: two symbols that share a prefix must not look alike.
      setCutText(row.cells[0], text(p.symbol));
      setCutText(row.cells[1], formatQuantity(p.quantity));
      signClass(row.cells[1], p.quantity, false);
      setCutText(row.cells[2], formatPrice(p.costBasis));
      setCutText(row.cells[3], formatPrice(p.cost));
    },
  );
  const stop = store.watch(['brokerConnected', 'tradingState'], () => {
    const { brokerConnected, tradingState } = store.state;
    const shown = brokerConnected && tradingState !== null;
    const positions = shown && Array.isArray(tradingState.positions) ? tradingState.positions : [];
    rows.render(positions, positionKey);
    setShown(t, shown);
    setShown(empty.body, positions.length === 0);
    setShown(note, !shown);
  });
  const node = section('Positions', null, failure.node, t, note);
  host.append(node);
  return () => {
    stop();
    failure.stop();
    node.remove();
  };
}

export function newestFirst(orders: Iterable<Order>): Order[] {
  return [...orders].sort((a, b) => {
    const ta = orderTime(a);
    const tb = orderTime(b);
    return ta < tb ? 1 : ta > tb ? -1 : 0;
  });
}

export function localTime(value: string | null | undefined): string {
  if (!value) return '--';
  const time = new Date(value);
  return Number.isNaN(time.getTime()) ? '--' : time.toLocaleTimeString();
}

export interface OrdersOptions {
  resizable?: boolean;
}

interface OrderRow extends CellRow {
  order: Order;
  // What the row's texts were last drawn from.
  drawn: string;
  reason: HTMLElement;
  status: Text;
  cancel: HTMLButtonElement;
}

// Widths held as fixed column widths; a grip at each header's right edge drags its column's width.
function resizableColumns(t: HTMLTableElement): () => void {
  const widths = [...DEFAULT_COLUMN_WIDTHS] as number[];
  const cols = widths.map((w) => el('col', { attrs: { style: `width: ${w}px` } }));
  t.prepend(el('colgroup', {}, ...cols));
  setClass(t, 'resizable', true);
  let stopDrag: (() => void) | null = null;
  const headers = [...t.tHead!.rows[0].cells];
  headers.slice(0, 9).forEach((th, i) => {
    const grip = el('span', { class: 'column-grip' });
    th.append(grip);
    grip.addEventListener('pointerdown', (event) => {
      event.preventDefault();
      stopDrag?.();
      const startX = event.clientX;
      const startWidth = widths[i];
      const move = (e: PointerEvent) => {
        widths[i] = Math.max(MIN_COLUMN_WIDTH, startWidth + (e.clientX - startX));
        cols[i].style.width = `${widths[i]}px`;
      };
      const end = () => {
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', end);
        stopDrag = null;
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', end);
      stopDrag = end;
    });
  });
  return () => stopDrag?.();
}

export function mountOrdersTable(
  host: HTMLElement,
  store: WindowStore,
  deps: TableDeps,
  options: OrdersOptions = {},
): () => void {
  const body = document.createElement('tbody');
  const empty = emptyRow(10);
  setText(empty.cell, 'No orders');
  const t = headed(['Symbol', 'Side', 'Type', 'Qty', 'Limit', 'Fill', 'P&L', 'Status', 'Time', ''], body, empty.body);
  t.className = 'orders-table';
  const note = el('div', { class: 'empty-note' }, 'Connect to view orders');
  const count = document.createTextNode('');
  const endDrag = options.resizable ? resizableColumns(t) : () => {};

  const failure = errorLine();
  const cancel = (order: Order, button: HTMLButtonElement) => {
    const orderChainId = order.orderChainId;
    if (!orderChainId) return;
    void whileDisabled(button, () =>
      deps.backend.call('cancel_order', { orderChainId }).catch((error) => {
        console.error('cancel_order failed:', error);
        failure.show(`Cancel ${order.instrument ?? orderChainId} failed: ${errorText(error)}`);
      }),
    );
  };
  let pnl = new Map<string, number>();
  const rows = new KeyedRows<Order, OrderRow>(
    body,
    (o) => {
      const base = cellRow(['symbol', '', '', 'num', 'num', 'num', 'num strong', 'status', 'time', 'action']);
      const status = document.createTextNode('');
      const reason = el('div', { class: 'reject-reason negative' });
      base.cells[7].append(status, reason);
      const row: OrderRow = { ...base, order: o, drawn: '', reason, status, cancel: el('button', { class: 'row-button' }, 'Cancel') };
      row.cancel.addEventListener('click', () => cancel(row.order, row.cancel));
      base.cells[9].append(row.cancel);
      return row;
    },
    (row, o) => {
      row.order = o;
      const key = orderKey(o);
      const realised = key === null ? undefined : pnl.get(key);
      // Every snapshot brings every order again; a row whose texts would stay as they are is not touched, so a
      // snapshot of a thousand orders in which one changed costs one row.
      const drawn = [o.instrument, o.side, o.type, o.quantity, o.limitPrice, o.averagePrice, realised, o.status,
        o.rejectReason, orderTime(o), o.orderChainId].join('\u0001');
      if (row.drawn === drawn) return;
      row.drawn = drawn;
      // Each cell's tooltip holds its whole text, which a narrow column cuts ("STOP_LIMIT" at 800 px).
      const [symbol, side, type, qty, limit, fill, result, status, time] = row.cells;
      setCutText(symbol, text(o.instrument));
      setCutText(side, text(o.side));
      setClass(side, 'bid', o.side === 'BUY');
      setClass(side, 'ask', o.side === 'SELL');
      setCutText(type, text(o.type));
      setCutText(qty, formatQuantity(o.quantity));
      setCutText(limit, formatPrice(o.limitPrice));
      setCutText(fill, formatPrice(o.averagePrice));
      setCutText(result, realised === undefined ? '--' : formatSigned(realised));
      signClass(result, realised, true);
      row.status.data = text(o.status);
      // The reason under it has a tooltip of its own.
      status.title = row.status.data;
      const reason = o.status === 'REJECTED' && o.rejectReason ? o.rejectReason : '';
      setShown(row.reason, reason !== '');
      setText(row.reason, reason);
      row.reason.title = reason;
      setCutText(time, localTime(orderTime(o)));
      const final = isFinal(o);
      setClass(row.tr, 'final', final);
      setShown(row.cancel, !final && Boolean(o.orderChainId));
    },
  );
  const render = () => {
    const { brokerConnected, tradingState } = store.state;
    const shown = brokerConnected && tradingState !== null;
    const orders = shown ? newestFirst(store.sessionOrders.values()) : [];
    pnl = realisedPnl(orders);
    rows.render(orders, (o) => orderKey(o) ?? '');
    setText(count, shown ? String(orders.length) : '');
    setShown(t, shown);
    setShown(empty.body, orders.length === 0);
    setShown(note, !shown);
  };
  const unwatch: Unwatch[] = [
    // Every snapshot's orders join the session's, so an order stays listed after it leaves the snapshot.
    store.watch(['tradingState'], () => store.mergeOrders(store.state.tradingState?.orders, { snapshot: true })),
    store.watch(['brokerConnected', 'tradingState'], render),
    store.watchSessionOrders(render),
  ];
  const node = section('Orders', count, failure.node, t, note);
  host.append(node);
  return () => {
    endDrag();
    failure.stop();
    for (const stop of unwatch) stop();
    node.remove();
  };
}
