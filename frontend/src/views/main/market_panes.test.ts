import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AggregatedLevel, DepthUpdatePayload, TradeUpdatePayload } from '../../bridge/contract';
import { FakeBackend, settle } from '../../testing/fake_backend';
import { FakeFrames } from '../../testing/fake_frames';
import { WindowStore } from '../../store/window_store';
import { mountDepthLadder } from './depth_ladder';
import { mountDepthStatsLine } from './depth_stats_line';
import type { LadderCanvasElement } from './ladder_canvas';
import { type LadderRow, ladderRows } from './ladder_rows';
import { clockText, mountTimeAndSales } from './time_and_sales';
import { takeDown, takeDownAfterTest } from '../../testing/teardown';

const level = (price: number, total_size: number, exchanges: [string, number][] = []): AggregatedLevel => ({
  price,
  total_size,
  exchanges,
});

function book(bids: AggregatedLevel[], asks: AggregatedLevel[], patch: Partial<DepthUpdatePayload> = {}): DepthUpdatePayload {
  return {
    bids,
    asks,
    spread: null,
    best_bid: bids[0]?.price ?? null,
    best_ask: asks[0]?.price ?? null,
    update_count: 1,
    pressure: 1,
    pressure_z: null,
    cum100: 0,
    cum20: 0,
    cum5: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
    ...patch,
  };
}

const texts = (r: LadderRow) => [r.bidSize, r.bidExchange, r.bidPrice, r.askPrice, r.askExchange, r.askSize];

describe('ladderRows', () => {
  const cases: { name: string; depth: DepthUpdatePayload; exchanges: boolean; rows: string[][]; colours?: number[] }[] = [
    {
      name: 'without the breakdown, the longer side sets the rows and the shorter leaves empty texts',
      depth: book(
        [level(10, 100), level(9.99, 200), level(9.98, 300)],
        [level(10.01, 1500), level(10.02, 0), level(10.03, 2_500_000), level(10.04, 1), level(10.05, 5)],
      ),
      exchanges: false,
      rows: [
        ['100', '', '10.00', '10.01', '', '1.5K'],
        ['200', '', '9.99', '10.02', '', '--'],
        ['300', '', '9.98', '10.03', '', '2.50M'],
        ['', '', '', '10.04', '', '1'],
        ['', '', '', '10.05', '', '5'],
      ],
    },
    {
      name: 'the breakdown gives a row per venue, prices only on the first, and L1 for an empty code',
      depth: book([level(10, 400, [['Q', 300], ['', 100]])], [level(10.01, 50, [['ZZ', 50]])]),
      exchanges: true,
      rows: [
        ['300', 'NASDAQ', '10.00', '10.01', 'ZZ', '50'],
        ['100', 'L1', '', '', '', ''],
      ],
    },
    {
      name: 'a level without venues still takes one row, and a venue size of 0 shows as absent',
      depth: book([level(10, 100), level(9.99, 0, [['N', 0]])], [level(10.01, 100)]),
      exchanges: true,
      rows: [
        ['', '', '10.00', '10.01', '', ''],
        ['--', 'NYSE', '9.99', '', '', ''],
      ],
    },
  ];
  it.each(cases)('$name', ({ depth, exchanges, rows }) => {
    expect(ladderRows(depth, exchanges).map(texts)).toEqual(rows);
  });

  it('colours every row of a level by the level, six colours round', () => {
    const bids = Array.from({ length: 8 }, (_, i) => level(10 - i / 100, 100, i === 1 ? [['P', 1], ['K', 2]] : [['P', 1]]));
    expect(ladderRows(book(bids, []), true).map((r) => r.colour)).toEqual([0, 1, 1, 2, 3, 4, 5, 0, 1]);
  });

  it('gives no rows without a book', () => {
    expect(ladderRows(null, true)).toEqual([]);
  });
});

function makeStore() {
  const backend = new FakeBackend().answer('get_l2_settings', () => ({ depth: 20 }) as never).answer('set_l2_depth', () => null);
  const frames = new FakeFrames();
  const store = new WindowStore({ backend, frames, storage: undefined });
  takeDownAfterTest(() => store.dispose());
  store.initListeners();
  return { backend, frames, store };
}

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

const shownRows = (root: HTMLElement, selector: string) =>
  [...root.querySelectorAll<HTMLTableRowElement>(`${selector} tbody tr`)].filter((tr) => !tr.hidden);

// The ladder's rows are pixels; its canvas keeps the texts it shows.
const ladderShows = (root: HTMLElement) =>
  root.querySelector<LadderCanvasElement>('.ladder-canvas')!.drawnRows.map(texts);

describe('the depth ladder', () => {
  it('shows each published book, and only once it is connected and has one', () => {
    const { backend, frames, store } = makeStore();
    takeDownAfterTest(mountDepthLadder(host, store, { backend }));
    expect(host.textContent).toContain('Enter a symbol to view L2');
    backend.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
    expect(host.textContent).toContain('Waiting for data...');
    const bids = Array.from({ length: 30 }, (_, i) => level(10 - i / 100, 100 + i, [['Q', 100 + i]]));
    const asks = Array.from({ length: 30 }, (_, i) => level(10.01 + i / 100, 200 + i, [['P', 200 + i]]));
    backend.emit('depth-update', book(bids, asks));
    frames.frame();
    expect(host.querySelector<HTMLElement>('.ladder-book')!.hidden).toBe(false);
    expect(ladderShows(host)).toHaveLength(30);

    const changed = [...bids];
    changed[3] = level(bids[3].price, 999, [['Q', 999]]);
    backend.emit('depth-update', book(changed.slice(0, 29), asks));
    frames.frame();
    expect(ladderShows(host)[3]).toEqual(['999', 'NASDAQ', '9.97', '10.04', 'ARCA', '203']);
    expect(ladderShows(host)[29]).toEqual(['', '', '', '10.30', 'ARCA', '229']);
  });

  it('shows broker books plainly, follows the toggles and sends the depth chosen', async () => {
    const { backend, frames, store } = makeStore();
    takeDownAfterTest(mountDepthLadder(host, store, { backend }));
    await settle();
    const select = host.querySelector<HTMLSelectElement>('.depth-select')!;
    expect(select.value).toBe('20');
    select.value = '30';
    select.dispatchEvent(new Event('change'));
    expect(backend.calls.at(-1)).toEqual({ cmd: 'set_l2_depth', args: { depth: 30 } });
    backend.fail('set_l2_depth', 'no session');
    select.value = '15';
    select.dispatchEvent(new Event('change'));
    await settle();
    expect([select.value, store.state.orderError]).toEqual(['15', 'Failed to set depth: no session']);

    backend.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'broker', level: 'l2' });
    backend.emit('depth-update', book([level(10, 400, [['Q', 300], ['N', 100]])], [level(10.01, 5, [['Q', 5]])], { spread: 0.01 }));
    frames.frame();
    expect(host.querySelector('header')?.firstChild?.textContent).toBe('Broker L2');
    expect(host.querySelector<HTMLElement>('.ladder-controls')!.hidden).toBe(true);
    expect(ladderShows(host)).toHaveLength(2);
    const exch = host.querySelector<HTMLInputElement>('.ladder-toggle input')!;
    exch.dispatchEvent(new Event('change'));
    expect(ladderShows(host)).toEqual([['400', '', '10.00', '10.01', '', '5']]);
    expect(host.querySelector('.depth-ladder')!.classList.contains('no-exchanges')).toBe(true);
  });

  it('leaves the select without a choice for a stored depth it does not offer', async () => {
    const { backend, store } = makeStore();
    backend.answer('get_l2_settings', () => ({ depth: 25 }) as never);
    takeDownAfterTest(mountDepthLadder(host, store, { backend }));
    await settle();
    expect(host.querySelector<HTMLSelectElement>('.depth-select')!.selectedIndex).toBe(-1);
  });
});

describe('the statistics line', () => {
  const colour = (node: Element | null | undefined) =>
    node?.classList.contains('positive') ? 'positive' : node?.classList.contains('negative') ? 'negative' : 'plain';

  it.each([
    { pressure: 1, z: null, shown: '1.00', look: 'plain' },
    { pressure: 1.5, z: 2.04, shown: '1.50 (z=2.0)', look: 'positive' },
    { pressure: 0.5, z: -1.26, shown: '0.50 (z=-1.3)', look: 'negative' },
  ])('pressure $pressure reads $shown and is $look', ({ pressure, z, shown, look }) => {
    const { backend, frames, store } = makeStore();
    takeDownAfterTest(mountDepthStatsLine(host, store));
    backend.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
    backend.emit('depth-update', book([], [], { pressure, pressure_z: z, cum100: -3, cum5: 0, total_volume: 12_345, vwap: 0 }));
    frames.frame();
    const values = [...host.querySelectorAll('.stat-value')];
    const visible = (n: Element) =>
      [...n.childNodes].filter((c) => !(c instanceof HTMLElement && c.hidden)).map((c) => c.textContent).join('');
    expect(visible(values[0])).toBe(shown);
    expect(colour(values[0].firstElementChild)).toBe(look);
    expect([values[1].textContent, colour(values[1].firstElementChild)]).toEqual(['-3.00', 'negative']);
    expect([values[2].textContent, colour(values[2].firstElementChild)]).toEqual(['+0.00', 'plain']);
    expect(values.slice(4).map((v) => v.textContent)).toEqual(['12.3K', '--']);
  });
});

describe('time and sales', () => {
  const trade = (price: number, exchange = 'Q'): TradeUpdatePayload => ({ time: `t${price}`, price, size: 100, exchange });
  const tape = () =>
    shownRows(host, '.tape-table').map((tr) => [tr.cells[0].textContent, tr.cells[3].textContent, tr.className]);

  it('moves the rows a frame needs from the bottom to the top and rewrites nothing else', () => {
    const { backend, frames, store } = makeStore();
    takeDownAfterTest(mountTimeAndSales(host, store));
    backend.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
    backend.emit('depth-update', book([level(10, 1)], [level(10.05, 1)]));
    frames.frame();
    backend.emit('trades-batch', Array.from({ length: 200 }, (_, i) => trade(10.01 + i / 10_000)));
    frames.frame();
    const pool = new Set(host.querySelectorAll('.tape-table tbody tr'));
    const oldTop = shownRows(host, '.tape-table')[0];

    backend.emit('trades-batch', [trade(10.05, 'V'), trade(10, 'N'), trade(10.02, 'X')]);
    frames.frame();
    // Newest on top: the last print of the frame first, then the newest of the old ones.
    expect(tape().slice(0, 4)).toEqual([
      ['t10.02', 'PSX', 'neutral'],
      ['t10', 'NYSE', 'sell'],
      ['t10.05', 'IEX', 'buy'],
      [`t${10.01 + 199 / 10_000}`, 'NASDAQ', 'neutral'],
    ]);
    expect(shownRows(host, '.tape-table')).toHaveLength(200);
    expect(shownRows(host, '.tape-table')[3]).toBe(oldTop);
    expect(new Set(host.querySelectorAll('.tape-table tbody tr'))).toEqual(pool);
  });

  it('grows for a frame of more than 200 prints and empties on a new session', () => {
    const { backend, frames, store } = makeStore();
    takeDownAfterTest(mountTimeAndSales(host, store));
    backend.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
    backend.emit('trades-batch', Array.from({ length: 250 }, (_, i) => trade(i)));
    frames.frame();
    expect(shownRows(host, '.tape-table')).toHaveLength(250);
    backend.emit('trade-update', trade(1000));
    frames.frame();
    expect(tape().map((r) => r[0]).slice(0, 2)).toEqual(['t1000', 't249']);
    expect(shownRows(host, '.tape-table')).toHaveLength(200);
    backend.emit('l2-connection-status', { connected: false, symbol: null, protocol: null });
    expect(shownRows(host, '.tape-table')).toHaveLength(0);
    expect(host.querySelector<HTMLElement>('.time-and-sales')!.hidden).toBe(true);
  });

  it('shows the wall clock with two digits each', () => {
    expect(clockText(new Date(2026, 0, 2, 9, 5, 7))).toBe('09:05:07');
  });
});
