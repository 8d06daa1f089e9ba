import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState, Order } from '../bridge/contract';
import { FakeBackend, settle } from '../testing/fake_backend';
import { FakeFrames } from '../testing/fake_frames';
import { takeDown, takeDownAfterTest } from '../testing/teardown';
import { WindowStore } from '../store/window_store';
import { mountPositionsOrdersView } from './panels/panel_views';
import { mountOrdersTable, mountPositionsTable } from './snapshot_tables';

const snapshot = (patch: Partial<AppState>): AppState =>
  ({ accounts: [], positions: [], orders: [], prices: {}, instruments: [], ...patch }) as AppState;

let host: HTMLElement;
beforeEach(() => {
  host = document.createElement('div');
  document.body.replaceChildren(host);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  takeDown();
  vi.restoreAllMocks();
});

function connected() {
  const backend = new FakeBackend()
    .answer('cancel_order', () => null)
    .answer('close_symbol_position', () => ({}))
    .answer('diag_log', () => null)
    .answer('get_short_locate_destinations', () => [])
    .answer('get_short_locate_requests', () => []);
  const store = new WindowStore({ backend, frames: new FakeFrames(), storage: undefined });
  takeDownAfterTest(() => store.dispose());
  store.initListeners();
  backend.emit('connection-status', { connected: true, account: 'A1', status: 'Connected' });
  return { backend, store };
}

const bodyRows = () => [...host.querySelectorAll<HTMLTableRowElement>('tbody tr')].filter((tr) => !(tr.parentElement as HTMLElement).hidden);
const working = (id: string, time: string, patch: Partial<Order> = {}): Order => ({
  orderChainId: id,
  instrument: 'AAPL',
  side: 'BUY',
  status: 'WORKING',
  transactionTime: time,
  ...patch,
});

describe('the orders table', () => {
  it('keeps the row of every order across snapshots and moves rather than rebuilds', () => {
    const { backend, store } = connected();
    takeDownAfterTest(mountOrdersTable(host, store, { backend }));
    backend.emit('state-update', { state: snapshot({ orders: [working('C1', '2026-01-02T15:00:00Z')] }) });
    const first = bodyRows()[0];
    backend.emit('state-update', {
      state: snapshot({ orders: [working('C2', '2026-01-02T15:01:00Z'), working('C1', '2026-01-02T15:00:00Z', { status: 'FILLED' })] }),
    });
    const rows = bodyRows();
    expect(rows).toHaveLength(2);
    expect(rows[1]).toBe(first);
    expect(first.cells[7].textContent).toBe('FILLED');
    expect(first.classList.contains('final')).toBe(true);
    expect(host.querySelector('.count')?.textContent).toBe('2');
  });

  it('writes only the rows whose order changed when a snapshot brings every order again', async () => {
    const { backend, store } = connected();
    takeDownAfterTest(mountOrdersTable(host, store, { backend }));
    const orders = (changed: Partial<Order>) =>
      Array.from({ length: 50 }, (_, i) =>
        working(`C${i}`, `2026-01-02T15:00:${String(i).padStart(2, '0')}Z`, i === 7 ? changed : { rejectReason: 'x' }),
      );
    backend.emit('state-update', { state: snapshot({ orders: orders({}) }) });
    const touched = new Set<Element | null>();
    const observer = new MutationObserver((records) => {
      for (const r of records) touched.add((r.target instanceof Element ? r.target : r.target.parentElement)?.closest('tr') ?? null);
    });
    observer.observe(host, { subtree: true, childList: true, characterData: true, attributes: true });
    backend.emit('state-update', { state: snapshot({ orders: orders({}) }) });
    await Promise.resolve();
    expect(touched.size).toBe(0);
    backend.emit('state-update', { state: snapshot({ orders: orders({ status: 'FILLED' }) }) });
    await Promise.resolve();
    observer.disconnect();
    expect([...touched]).toEqual([bodyRows().find((tr) => tr.cells[7].textContent === 'FILLED')]);
  });

  it('offers Cancel for working orders with a chain only, and sends the chain', () => {
    const { backend, store } = connected();
    takeDownAfterTest(mountOrdersTable(host, store, { backend }));
    backend.emit('state-update', {
      state: snapshot({
        orders: [
          working('C1', '2026-01-02T15:02:00Z'),
          { orderId: 'O2', status: 'WORKING', transactionTime: '2026-01-02T15:01:00Z' },
          working('C3', '2026-01-02T15:00:00Z', { status: 'CANCELLED' }),
        ],
      }),
    });
    const buttons = bodyRows().map((tr) => tr.querySelector<HTMLButtonElement>('button')!);
    expect(buttons.map((b) => b.hidden)).toEqual([false, true, true]);
    buttons[0].click();
    expect(backend.calls.at(-1)).toEqual({ cmd: 'cancel_order', args: { orderChainId: 'C1' } });
  });

  it('sends one cancel for a double click and shows a refusal in the block', async () => {
    const { backend, store } = connected();
    let refuse: (e: unknown) => void = () => {};
    backend.answer('cancel_order', () => new Promise((_, reject) => (refuse = reject)) as never);
    takeDownAfterTest(mountOrdersTable(host, store, { backend }));
    backend.emit('state-update', { state: snapshot({ orders: [working('C1', '2026-01-02T15:02:00Z')] }) });
    const button = bodyRows()[0].querySelector<HTMLButtonElement>('button')!;
    button.click();
    button.click();
    refuse('Order already filled');
    await settle();
    expect(backend.commands().filter((c) => c === 'cancel_order')).toHaveLength(1);
    const error = host.querySelector<HTMLElement>('[data-field="rowError"]')!;
    expect([error.hidden, error.textContent]).toEqual([false, 'Cancel AAPL failed: Order already filled']);
    expect(button.disabled).toBe(false);
  });

  it('shows the realised result on the closing row only', () => {
    const { backend, store } = connected();
    takeDownAfterTest(mountOrdersTable(host, store, { backend }));
    const fill = (id: string, side: string, effect: string, price: number, time: string): Order => ({
      orderChainId: id,
      instrument: 'AAPL',
      side,
      status: 'FILLED',
      legs: [{ positionEffect: effect }],
      filledQuantity: 100,
      averagePrice: price,
      transactionTime: time,
    });
    backend.emit('state-update', {
      state: snapshot({
        orders: [fill('B', 'BUY', 'OPENING', 10, '2026-01-02T15:00:00Z'), fill('S', 'SELL', 'CLOSING', 10.5, '2026-01-02T15:01:00Z')],
      }),
    });
    const results = bodyRows().map((tr) => [tr.cells[0].textContent, tr.cells[6].textContent, tr.cells[6].className]);
    expect(results).toEqual([
      ['AAPL', '+50.00', 'num strong positive'],
      ['AAPL', '--', 'num strong'],
    ]);
  });

  it('drags a column grip to a width of at least 30 px in the panel', () => {
    const { backend, store } = connected();
    takeDownAfterTest(mountOrdersTable(host, store, { backend }, { resizable: true }));
    const grip = host.querySelector<HTMLElement>('.column-grip')!;
    const col = host.querySelector<HTMLElement>('col')!;
    expect(col.style.width).toBe('64px');
    grip.dispatchEvent(new MouseEvent('pointerdown', { clientX: 200, bubbles: true }) as PointerEvent);
    window.dispatchEvent(new MouseEvent('pointermove', { clientX: 220 }));
    expect(col.style.width).toBe('84px');
    window.dispatchEvent(new MouseEvent('pointermove', { clientX: 100 }));
    expect(col.style.width).toBe('30px');
    window.dispatchEvent(new MouseEvent('pointerup', {}));
    window.dispatchEvent(new MouseEvent('pointermove', { clientX: 400 }));
    expect(col.style.width).toBe('30px');
  });
});

describe('the positions table', () => {
  it('closes a row at the price the window gives for its side and symbol', () => {
    const { backend, store } = connected();
    const asked: string[] = [];
    takeDownAfterTest(
      mountPositionsTable(host, store, { backend }, {
        getClosePrice: (side, symbol) => {
          asked.push(`${side} ${symbol}`);
          return symbol === 'AAPL' ? 10.01 : null;
        },
      }),
    );
    backend.emit('state-update', { state: snapshot({ positions: [] }) });
    expect(bodyRows().map((tr) => tr.textContent)).toEqual(['No positions']);
    backend.emit('state-update', {
      state: snapshot({ positions: [{ uid: 'p1', symbol: 'AAPL', quantity: 100 }, { uid: 'p2', symbol: 'TSLA', quantity: -5 }] }),
    });
    for (const tr of bodyRows()) tr.querySelector('button')!.click();
    expect(asked).toEqual(['SELL AAPL', 'BUY TSLA']);
    expect(backend.calls.filter((c) => c.cmd === 'close_symbol_position').map((c) => c.args)).toEqual([
      { symbol: 'AAPL', fraction: 1, price: 10.01 },
      { symbol: 'TSLA', fraction: 1, price: null },
    ]);
  });

  it('in the panel, prices a close from the book of the active symbol only', async () => {
    const backend = new FakeBackend()
      .answer('get_trading_state', () => ({
        connected: true,
        account: 'A1',
        state: snapshot({ positions: [{ uid: 'p1', symbol: 'AAPL', quantity: 10 }, { uid: 'p2', symbol: 'MSFT', quantity: 10 }], prices: {} }),
      }))
      .answer('get_session_orders', () => [])
      .answer('get_order_settings', () => ({ close_order_type: 'limit', close_price_offset: 0.05 }) as never)
      .answer('close_symbol_position', () => ({}));
    const { store } = takeDownAfterTest(mountPositionsOrdersView(host, { backend, ready: async () => {} }));
    await settle();
    await settle();
    store.set({ l2Symbol: 'AAPL', depthData: { best_bid: 10, best_ask: 10.02 } as never });
    for (const tr of bodyRows().slice(0, 2)) tr.querySelector('button')!.click();
    const sent = backend.calls.filter((c) => c.cmd === 'close_symbol_position').map((c) => c.args);
    expect(sent).toEqual([
      { symbol: 'AAPL', fraction: 1, price: expect.closeTo(9.95, 10) },
      { symbol: 'MSFT', fraction: 1, price: null },
    ]);
  });
});
