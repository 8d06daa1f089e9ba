import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState, DepthUpdatePayload, Position, PriceQuote } from '../bridge/contract';
import { FakeBackend } from '../testing/fake_backend';
import { FakeFrames } from '../testing/fake_frames';
import { WindowStore } from '../store/window_store';
import { type CloseSettings, closePrice, panelClosePrice } from './close_price';
import { NO_PRICE_TEXT, runTradeAction, type TradeDesk } from './trade_actions';

const quote = (symbol: string, bid: number | null, ask: number | null): PriceQuote => ({
  symbol,
  bid,
  ask,
  last: null,
  timestamp: null,
  volume: null,
});

function snapshot(positions: Position[] = [], prices: Record<string, PriceQuote> = {}): AppState {
  return {
    current_account: null,
    accounts: [],
    metrics: null,
    positions,
    orders: [],
    instruments: [],
    prices,
    connected: true,
    status: '',
    short_locate_requests: [],
  };
}

const touch = (best_bid: number | null, best_ask: number | null) => ({ best_bid, best_ask }) as DepthUpdatePayload;

function desk(
  options: { book?: DepthUpdatePayload | null; state?: AppState; close?: CloseSettings; connected?: boolean; live?: boolean } = {},
) {
  const backend = new FakeBackend().answer('place_order', () => ({})).answer('close_symbol_position', () => ({}));
  const store = new WindowStore({ backend, frames: new FakeFrames(), storage: undefined });
  store.set({
    brokerConnected: options.connected ?? true,
    l2Connected: options.live ?? true,
    l2Symbol: 'aapl',
    depthData: options.book === undefined ? touch(10, 10.05) : options.book,
    tradingState: options.state ?? snapshot(),
  });
  const d: TradeDesk = { store, backend, close: options.close ?? { type: 'limit', offset: 0.02 } };
  return { d, backend, store };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the order actions', () => {
  const cases = [
    {
      name: 'limit_buy joins the bid, moved up by the offset',
      action: 'limit_buy',
      binding: { quantity: 200, price_offset: 0.02 },
      sent: { symbol: 'aapl', side: 'BUY', orderType: 'LIMIT', quantity: 200, price: 10.02, stopPrice: null, tif: 'DAY' },
    },
    {
      name: 'limit_sell joins the ask, moved down by the offset',
      action: 'limit_sell',
      binding: { price_offset: 0.02 },
      sent: { symbol: 'aapl', side: 'SELL', orderType: 'LIMIT', quantity: 1, price: 10.03, stopPrice: null, tif: 'DAY' },
    },
    {
      name: 'market_buy carries no price key',
      action: 'market_buy',
      binding: { quantity: 5 },
      sent: { symbol: 'aapl', side: 'BUY', orderType: 'MARKET', quantity: 5, stopPrice: null, tif: 'DAY' },
    },
    {
      name: 'market_sell without a binding quantity sends 1',
      action: 'market_sell',
      binding: {},
      sent: { symbol: 'aapl', side: 'SELL', orderType: 'MARKET', quantity: 1, stopPrice: null, tif: 'DAY' },
    },
  ];
  it.each(cases)('$name', async ({ action, binding, sent }) => {
    const { d, backend } = desk();
    expect(runTradeAction(d, action, binding)).toBe(true);
    await flush();
    expect(backend.calls).toEqual([{ cmd: 'place_order', args: sent }]);
  });

  it('prices from the snapshot quote of the active symbol when there is no book', async () => {
    const { d, backend } = desk({ book: null, state: snapshot([], { AAPL: quote('AAPL', 9.5, 9.6) }) });
    runTradeAction(d, 'limit_buy', { price_offset: 0.01 });
    await flush();
    expect(backend.calls[0].args.price).toBe(9.51);
  });

  it('sends no limit order without a reference price, and shows why for 5 seconds', async () => {
    const { d, backend, store } = desk({ book: null });
    runTradeAction(d, 'limit_sell', {});
    await flush();
    expect(backend.calls).toEqual([]);
    expect(store.state.orderError).toBe(NO_PRICE_TEXT);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(store.state.orderError).toBe(NO_PRICE_TEXT);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.state.orderError).toBeNull();

    runTradeAction(d, 'market_sell', {});
    await flush();
    expect(backend.calls.map((c) => [c.cmd, 'price' in c.args])).toEqual([['place_order', false]]);
  });

  it("shows the backend's refusal for 8 seconds, unless a newer error replaced it", async () => {
    const { d, backend, store } = desk();
    backend.fail('place_order', 'Insufficient buying power');
    runTradeAction(d, 'market_buy', {});
    await flush();
    expect(store.state.orderError).toBe('Insufficient buying power');
    await vi.advanceTimersByTimeAsync(7_000);
    backend.fail('place_order', 'Market closed');
    runTradeAction(d, 'market_buy', {});
    await flush();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(store.state.orderError).toBe('Market closed');
    await vi.advanceTimersByTimeAsync(7_000);
    expect(store.state.orderError).toBeNull();
  });

  it('does nothing while disconnected or without an active symbol, and ignores actions it does not know', async () => {
    const { d, backend, store } = desk({ connected: false });
    runTradeAction(d, 'market_buy', {});
    store.set({ brokerConnected: true, l2Symbol: null });
    runTradeAction(d, 'close_position', {});
    expect(runTradeAction(d, 'fill_half_bp', {})).toBe(false);
    await flush();
    expect(backend.calls).toEqual([]);
  });
});

describe('the close actions', () => {
  const long = { symbol: 'AAPL', quantity: 100 };
  const short = { symbol: 'AAPL', quantity: -100 };
  const cases = [
    { name: 'close_position on a long sells at the bid less the offset', action: 'close_position', positions: [long], close: { type: 'limit', offset: 0.02 }, sent: { symbol: 'aapl', fraction: 1, price: 9.98 } },
    { name: 'close_half on a short buys at the ask plus the offset', action: 'close_half', positions: [short], close: { type: 'limit', offset: 0.02 }, sent: { symbol: 'aapl', fraction: 0.5, price: 10.07 } },
    { name: 'without a position the close still goes out, as a buy', action: 'close_position', positions: [], close: { type: 'limit', offset: 0 }, sent: { symbol: 'aapl', fraction: 1, price: 10.05 } },
    { name: 'a market close type sends no price', action: 'close_half', positions: [long], close: { type: 'market', offset: 0.02 }, sent: { symbol: 'aapl', fraction: 0.5, price: null } },
  ];
  it.each(cases)('$name', async ({ action, positions, close, sent }) => {
    const { d, backend } = desk({ state: snapshot(positions), close });
    runTradeAction(d, action, {});
    await flush();
    expect(backend.calls).toHaveLength(1);
    expect(backend.calls[0].cmd).toBe('close_symbol_position');
    expect(backend.calls[0].args).toEqual(sent);
  });

  it("shows the backend's refusal of a close", async () => {
    const { d, backend, store } = desk();
    backend.fail('close_symbol_position', 'No position in AAPL');
    runTradeAction(d, 'close_position', {});
    await flush();
    expect(store.state.orderError).toBe('No position in AAPL');
  });
});

// A sub-dollar stock: an offset larger than its price must not send a limit below zero, nor a close at no price
// (a market order) in its place.
describe('a price at or below zero, or not a number, goes to no broker', () => {
  const penny = touch(0.0012, 0.0013);
  const long = snapshot([{ symbol: 'AAPL', quantity: 250_000 }]);
  it.each([
    { name: 'a limit sell 0.05 inside an ask of 0.0013', action: 'limit_sell', binding: { price_offset: 0.05 }, shown: 'Limit price must be above 0: SELL AAPL at -0.0487' },
    { name: 'a limit sell exactly to zero', action: 'limit_sell', binding: { price_offset: 0.0013 }, shown: 'Limit price must be above 0: SELL AAPL at 0' },
    { name: 'a limit buy with a negative offset past the bid', action: 'limit_buy', binding: { price_offset: -0.01 }, shown: 'Limit price must be above 0: BUY AAPL at -0.0088' },
    { name: 'a limit buy with an offset that is not a number', action: 'limit_buy', binding: { price_offset: Number.NaN }, shown: 'Limit price must be above 0: BUY AAPL at NaN' },
    { name: 'a close 0.02 past a bid of 0.0012', action: 'close_position', close: { type: 'limit', offset: 0.02 }, shown: 'Limit price must be above 0: SELL AAPL to close at -0.0188' },
    { name: 'a half close with an offset that is not a number', action: 'close_half', close: { type: 'limit', offset: Number.NaN }, shown: 'Limit price must be above 0: SELL AAPL to close at NaN' },
  ])('$name is refused on the page', async ({ action, binding, close, shown }) => {
    const { d, backend, store } = desk({ book: penny, state: long, close });
    runTradeAction(d, action, binding ?? {});
    await flush();
    expect(backend.calls).toEqual([]);
    expect(store.state.orderError).toBe(shown);
    await vi.advanceTimersByTimeAsync(8_000);
    expect(store.state.orderError).toBeNull();
  });

  it('still sends a sub-penny limit above zero', async () => {
    const { d, backend } = desk({ book: penny, state: long });
    runTradeAction(d, 'limit_sell', { price_offset: 0.0001 });
    await flush();
    expect(backend.calls.map((c) => c.args.price)).toEqual([0.0012]);
  });
});

describe('close prices', () => {
  const state = {
    l2Connected: true,
    l2Symbol: 'AAPL',
    depthData: touch(10, 10.05),
    tradingState: snapshot([], { MSFT: quote('MSFT', 300, 300.1), AAPL: quote('AAPL', 1, 2) }),
  };
  const limit = { type: 'limit', offset: 0.1 };
  it.each([
    { side: 'SELL', symbol: 'aapl', main: 9.9, panel: 9.9 },
    { side: 'BUY', symbol: 'AAPL', main: 10.15, panel: 10.15 },
    // Another symbol: its own quote in the main window, never the active book; nothing in the panel.
    { side: 'BUY', symbol: 'MSFT', main: 300.2, panel: null },
    { side: 'SELL', symbol: 'TSLA', main: null, panel: null },
  ] as const)('$side $symbol', ({ side, symbol, main, panel }) => {
    const m = closePrice(state, limit, side, symbol);
    const p = panelClosePrice(state, limit, side, symbol);
    expect([m, p]).toEqual([main, panel]);
  });
});

// A broker refuses a limit with more decimals than its tick: the page's sums must not add binary noise to
// them, and must not round a price that has more decimals of its own either.
describe('computed prices go out as the trader would write them', () => {
  const sent = (backend: FakeBackend) => backend.calls.map((c) => c.args.price);
  it.each<[string, 'limit_buy' | 'limit_sell', [number, number], number, number]>([
    ['a limit sell on an ask of 250.04, 0.05 inside', 'limit_sell', [250, 250.04], 0.05, 249.99],
    ['a limit sell on an ask of 10.05, 0.02 inside', 'limit_sell', [10, 10.05], 0.02, 10.03],
    ['a limit buy on a bid of 4.35, 0.01 inside', 'limit_buy', [4.35, 4.4], 0.01, 4.36],
    ['a sub-penny ask keeps its own decimals', 'limit_sell', [1.2, 1.2345], 0.0001, 1.2344],
  ])('%s', async (_, action, [bid, ask], offset, price) => {
    const { d, backend } = desk({ book: touch(bid, ask) });
    runTradeAction(d, action, { price_offset: offset });
    await flush();
    expect(sent(backend)).toEqual([price]);
  });

  it.each<[string, 'BUY' | 'SELL', number, number, number]>([
    ['a buy to close at an ask of 4.35, 0.01 past it', 'BUY', 4.35, 0.01, 4.36],
    ['a sell to close at a bid of 250.04, 0.05 past it', 'SELL', 250.04, 0.05, 249.99],
    ['a buy to close at an ask of 0.1, 0.2 past it', 'BUY', 0.1, 0.2, 0.3],
  ])('%s, in the main window and in the panel', (_, side, touchPrice, offset, price) => {
    const state = { l2Connected: true, l2Symbol: 'AAPL', depthData: touch(touchPrice, touchPrice), tradingState: snapshot() };
    const rule = { type: 'limit', offset };
    expect([closePrice(state, rule, side, 'AAPL'), panelClosePrice(state, rule, side, 'AAPL')]).toEqual([price, price]);
  });
});

// A book the page has been told is not live (its session torn down for a reconnect, its feed lost) stands
// where the market left it: orders and closes are priced from the quote, or not at all, never from it.
describe('a book that is not live prices nothing', () => {
  const stale = touch(10, 10.05);
  const quotes = snapshot([], { AAPL: quote('AAPL', 10.4, 10.45) });
  it.each([
    { name: 'a limit buy takes the quote', action: 'limit_buy', state: quotes, sent: [10.41] },
    { name: 'a limit sell takes the quote', action: 'limit_sell', state: quotes, sent: [10.44] },
    { name: 'without a quote nothing goes out', action: 'limit_buy', state: snapshot(), sent: [] },
  ] as const)('$name', async ({ action, state, sent }) => {
    const { d, backend, store } = desk({ book: stale, state, live: false });
    runTradeAction(d, action, { price_offset: 0.01 });
    await flush();
    expect(backend.calls.map((c) => c.args.price)).toEqual(sent);
    if (sent.length === 0) expect(store.state.orderError).toBe(NO_PRICE_TEXT);
  });

  it.each([
    { side: 'SELL', main: 10.3, panel: null },
    { side: 'BUY', main: 10.55, panel: null },
  ] as const)('a $side close: the quote in the main window, no price in the panel', ({ side, main, panel }) => {
    const state = { l2Connected: false, l2Symbol: 'AAPL', depthData: stale, tradingState: quotes };
    const rule = { type: 'limit', offset: 0.1 };
    expect([closePrice(state, rule, side, 'AAPL'), panelClosePrice(state, rule, side, 'AAPL')]).toEqual([main, panel]);
  });
});
