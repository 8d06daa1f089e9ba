import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState, Order } from '../bridge/contract';
import { FakeBackend, settle } from '../testing/fake_backend';
import { FakeFrames } from '../testing/fake_frames';
import { takeDown, takeDownAfterTest } from '../testing/teardown';
import { WindowStore } from '../store/window_store';
import { mountPositionsOrdersView } from './panels/panel_views';
import { mountOrdersTable, mountPositionsTable } from './snapshot_tables';
import { closePrice } from '../trading/close_price';
import { declaredStyle, pixels, withStyleSheets } from '../testing/style_rules';
import themeCss from '../theme/theme.css?raw';
import tableBlocksCss from './table_blocks.css?raw';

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

// The Positions & Orders panel, started on a snapshot with these positions and a limit close rule.
async function positionsPanel(positions: AppState['positions'], closeOffset: number) {
  const backend = new FakeBackend()
    .answer('get_trading_state', () => ({ connected: true, account: 'A1', state: snapshot({ positions }) }))
    .answer('get_session_orders', () => [])
    .answer('get_order_settings', () => ({ close_order_type: 'limit', close_price_offset: closeOffset }) as never)
    .answer('close_symbol_position', () => ({}));
  const { store } = takeDownAfterTest(mountPositionsOrdersView(host, { backend, ready: async () => {} }));
  await settle();
  await settle();
  return { backend, store };
}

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

  // Interactive Brokers ends an order it no longer lists under a status of its own, flagged final; that is the
  // client's inference, and TWS reporting the order again (its orders carry no times) makes it working again.
  it('shows an order its broker flags final as final, without a Cancel, until the order is reported again', async () => {
    const { backend, store } = connected();
    takeDownAfterTest(mountOrdersTable(host, store, { backend }));
    const cancel = () => bodyRows()[0].querySelector<HTMLButtonElement>('button');
    backend.emit('state-update', { state: snapshot({ orders: [working('C1', '')] }) });
    backend.emit('state-update', { state: snapshot({ orders: [working('C1', '', { status: 'NOT LISTED', finalStatus: true })] }) });
    expect(bodyRows()[0].cells[7].textContent).toBe('NOT LISTED');
    expect(bodyRows()[0].classList.contains('final')).toBe(true);
    expect(cancel()?.hidden ?? true).toBe(true);

    backend.emit('state-update', { state: snapshot({ orders: [working('C1', '')] }) });
    const [row] = bodyRows();
    expect(row.cells[7].textContent).toBe('WORKING');
    expect(row.classList.contains('final')).toBe(false);
    expect(cancel()?.hidden).toBe(false);
    cancel()?.click();
    await settle();
    expect(backend.calls.filter((c) => c.cmd === 'cancel_order').map((c) => c.args)).toEqual([{ orderChainId: 'C1' }]);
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
    const positions = [{ uid: 'p1', symbol: 'AAPL', quantity: 10 }, { uid: 'p2', symbol: 'MSFT', quantity: 10 }];
    const { backend, store } = await positionsPanel(positions, 0.05);
    store.set({ l2Connected: true, l2Symbol: 'AAPL', depthData: { best_bid: 10, best_ask: 10.02 } as never });
    for (const tr of bodyRows().slice(0, 2)) tr.querySelector('button')!.click();
    const sent = backend.calls.filter((c) => c.cmd === 'close_symbol_position').map((c) => c.args);
    expect(sent).toEqual([
      { symbol: 'AAPL', fraction: 1, price: expect.closeTo(9.95, 10) },
      { symbol: 'MSFT', fraction: 1, price: null },
    ]);
  });
});

// Two symbols that share a prefix look alike once their column cuts them; the tooltip tells them apart.
describe('a value longer than its column', () => {
  const cells = (tr: HTMLTableRowElement, count: number) =>
    [...tr.cells].slice(0, count).map((td) => [td.firstChild?.textContent ?? '', td.title]);

  it('is cut in its cell and whole in the tooltip of the positions table', () => {
    takeDownAfterTest(withStyleSheets(themeCss, tableBlocksCss));
    const { backend, store } = connected();
    takeDownAfterTest(mountPositionsTable(host, store, { backend }, { getClosePrice: () => null }));
    backend.emit('state-update', {
      state: snapshot({ positions: [{ uid: 'p1', symbol: 'BRK.B-WHEN-ISSUED', quantity: 1_234_567, costBasis: 123456.5, cost: 152415677888.5 }] }),
    });
    const [row] = bodyRows();
    expect(cells(row, 4)).toEqual([
      ['BRK.B-WHEN-ISSUED', 'BRK.B-WHEN-ISSUED'],
      ['1234567', '1234567'],
      ['123456.50', '123456.50'],
      ['152415677888.50', '152415677888.50'],
    ]);
    const look = ['overflow', 'text-overflow', 'white-space'].map((prop) => declaredStyle(row.cells[0], prop));
    expect(look).toEqual(['hidden', 'ellipsis', 'nowrap']);
  });

  it('is cut in its cell and whole in the tooltip of the orders table, the status as well', () => {
    const { backend, store } = connected();
    takeDownAfterTest(mountOrdersTable(host, store, { backend }, { resizable: true }));
    const time = '2026-01-02T15:00:00Z';
    backend.emit('state-update', {
      state: snapshot({
        orders: [
          working('C1', time, {
            instrument: 'BRK.B-WHEN-ISSUED',
            type: 'STOP_LIMIT',
            quantity: 250_000,
            limitPrice: 1234.5,
            averagePrice: 1234.25,
            status: 'PARTIALLY_FILLED',
          }),
        ],
      }),
    });
    const [row] = bodyRows();
    const shownTime = row.cells[8].textContent!;
    expect(cells(row, 9)).toEqual([
      ['BRK.B-WHEN-ISSUED', 'BRK.B-WHEN-ISSUED'],
      ['BUY', 'BUY'],
      ['STOP_LIMIT', 'STOP_LIMIT'],
      ['250000', '250000'],
      ['1234.50', '1234.50'],
      ['1234.25', '1234.25'],
      ['--', '--'],
      ['PARTIALLY_FILLED', 'PARTIALLY_FILLED'],
      [shownTime, shownTime],
    ]);
  });
});

// The place a trader clicks again after a failure must still hold the row it held: the failure's text may not
// push the rows down, however long it is.
describe("a row's failure", () => {
  const long = 'HTTP error: 409 Conflict: the order is already being replaced by another request of this session';
  const cases = [
    {
      name: 'a close',
      mount: (store: WindowStore, backend: FakeBackend) =>
        mountPositionsTable(host, store, { backend }, { getClosePrice: () => null }),
      snapshot: snapshot({ positions: [{ uid: 'p1', symbol: 'BRK.B', quantity: 10 }, { uid: 'p2', symbol: 'NVDA', quantity: 5 }] }),
      command: 'close_symbol_position' as const,
      shown: `Close BRK.B failed: ${long}`,
    },
    {
      name: 'a cancel',
      mount: (store: WindowStore, backend: FakeBackend) => mountOrdersTable(host, store, { backend }),
      snapshot: snapshot({ orders: [working('C1', '2026-01-02T15:02:00Z', { instrument: 'NVDA' }), working('C2', '2026-01-02T15:01:00Z', { instrument: 'TSLA' })] }),
      command: 'cancel_order' as const,
      shown: `Cancel NVDA failed: ${long}`,
    },
  ];
  it.each(cases)('after $name stands in the title line, out of the rows\' flow, cut on one line', async ({ mount, snapshot: state, command, shown }) => {
    takeDownAfterTest(withStyleSheets(themeCss, tableBlocksCss));
    const { backend, store } = connected();
    backend.fail(command, long);
    takeDownAfterTest(mount(store, backend));
    backend.emit('state-update', { state });
    bodyRows()[0].querySelector('button')!.click();
    await settle();

    const error = host.querySelector<HTMLElement>('[data-field="rowError"]')!;
    expect([error.hidden, error.textContent, error.title]).toEqual([false, shown, shown]);
    const title = error.parentElement!;
    expect(title.matches('header.block-title')).toBe(true);
    // Nothing stands between the title line and the rows.
    expect(host.querySelector('table')!.previousElementSibling).toBe(title);
    expect(['white-space', 'display'].map((p) => declaredStyle(title, p))).toEqual(['nowrap', 'flex']);
    // A line height of its own, so that neither the text nor a glyph of another font makes the line taller.
    expect(pixels(declaredStyle(title, 'line-height'))).toBeGreaterThan(0);
    expect(['overflow', 'text-overflow', 'min-width'].map((p) => declaredStyle(error, p))).toEqual(['hidden', 'ellipsis', '0px']);
  });
});

describe('a close at a price at or below zero', () => {
  const penny = { best_bid: 0.0012, best_ask: 0.0013 } as never;
  const shown = 'Limit price must be above 0: SELL PENNY to close at -0.0188';

  it('is not sent from the main window', async () => {
    const { backend, store } = connected();
    takeDownAfterTest(
      mountPositionsTable(host, store, { backend }, {
        getClosePrice: (side, symbol) => closePrice(store.state, { type: 'limit', offset: 0.02 }, side, symbol),
      }),
    );
    store.set({ l2Connected: true, l2Symbol: 'PENNY', depthData: penny });
    backend.emit('state-update', { state: snapshot({ positions: [{ uid: 'p1', symbol: 'PENNY', quantity: 250_000 }] }) });
    bodyRows()[0].querySelector('button')!.click();
    await settle();
    expect(backend.commands()).not.toContain('close_symbol_position');
    expect(host.querySelector('[data-field="rowError"]')!.textContent).toBe(shown);
  });

  it('is not sent from the panel', async () => {
    const { backend, store } = await positionsPanel([{ uid: 'p1', symbol: 'PENNY', quantity: 250_000 }], 0.02);
    store.set({ l2Connected: true, l2Symbol: 'PENNY', depthData: penny });
    bodyRows()[0].querySelector('button')!.click();
    await settle();
    expect(backend.commands()).not.toContain('close_symbol_position');
    expect(host.querySelector('[data-field="rowError"]')!.textContent).toBe(shown);
  });
});
