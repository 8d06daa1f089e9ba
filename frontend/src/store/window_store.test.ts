import { describe, expect, it, vi } from 'vitest';
import type { AppState, EventName, Events, ShortLocateRequest } from '../bridge/contract';
import { FakeBackend, settle } from '../testing/fake_backend';
import { FakeFrames } from '../testing/fake_frames';
import type { TextStorage } from './stored_settings';
import type { WindowState } from './window_state';
import { WindowStore } from './window_store';

function memoryStorage(values: Record<string, string> = {}): TextStorage & { values: Record<string, string> } {
  return {
    values,
    getItem: (key) => (key in values ? values[key] : null),
    setItem: (key, value) => {
      values[key] = value;
    },
  };
}

function makeStore(options: { locator?: boolean; storage?: TextStorage } = {}) {
  const backend = new FakeBackend()
    .answer('diag_log', () => null)
    .answer('get_short_locate_destinations', () => [])
    .answer('get_short_locate_requests', () => []);
  const frames = new FakeFrames();
  const storage = options.storage ?? memoryStorage();
  const store = new WindowStore({ backend, frames, storage });
  if (options.locator) store.initLocatorListeners();
  else store.initListeners();
  return { store, backend, frames, storage };
}

function snapshot(patch: Partial<AppState> = {}): AppState {
  return {
    current_account: null,
    accounts: [],
    metrics: null,
    positions: [],
    orders: [],
    instruments: [],
    prices: {},
    connected: true,
    status: 'Connected',
    short_locate_requests: [],
    ...patch,
  };
}

const locate = (id: string, status: ShortLocateRequest['status'] = 'PENDING'): ShortLocateRequest => ({
  id,
  symbol: 'AAPL',
  requestedQuantity: 100,
  destination: 'DESK',
  status,
  quote: null,
  createdAt: '2026-01-02T15:00:00Z',
});

const etb = (value: string) =>
  snapshot({ instruments: [{ symbol: 'MSFT' }, { symbol: 'AAPL', additionalFields: { SHORT: 'x', IS_EASY_TO_BORROW: value } }] });

interface EventCase {
  name: string;
  before?: Partial<WindowState>;
  event: EventName;
  payload: unknown;
  after: Partial<WindowState>;
}

const eventCases: EventCase[] = [
  {
    name: 'a connect fills the broker fields and empties the locate list',
    before: { shortLocateRequests: [locate('old')] },
    event: 'connection-status',
    payload: { connected: true, account: 'A1', status: 'dxTrade: Connected' },
    after: { brokerConnected: true, brokerAccount: 'A1', brokerStatus: 'dxTrade: Connected', shortLocateRequests: [] },
  },
  {
    name: 'a disconnect without an account',
    before: { brokerConnected: true, brokerAccount: 'A1', shortLocateRequests: [locate('kept')] },
    event: 'connection-status',
    payload: { connected: false, account: null, status: 'Disconnected (server closed connection)' },
    after: { brokerConnected: false, brokerAccount: null, brokerStatus: 'Disconnected (server closed connection)', shortLocateRequests: [locate('kept')] },
  },
  {
    name: 'a snapshot becomes the trading state',
    event: 'state-update',
    payload: { state: snapshot({ status: 'x' }) },
    after: { tradingState: snapshot({ status: 'x' }), borrowStatus: null },
  },
  {
    name: 'a snapshot marks the active symbol easy to borrow',
    before: { l2Symbol: 'aapl' },
    event: 'state-update',
    payload: { state: etb('true') },
    after: { borrowStatus: 'ETB' },
  },
  {
    name: 'any other value of the borrow field is hard to borrow',
    before: { l2Symbol: 'AAPL', borrowStatus: 'ETB' },
    event: 'state-update',
    payload: { state: etb('TRUE') },
    after: { borrowStatus: 'HTB' },
  },
  {
    name: 'a snapshot without the symbol leaves the borrow status',
    before: { l2Symbol: 'TSLA', borrowStatus: 'HTB' },
    event: 'state-update',
    payload: { state: etb('true') },
    after: { borrowStatus: 'HTB' },
  },
  {
    name: 'a market-data connect names protocol and level',
    before: { depthData: {} as never, trades: [{ time: 't', price: 1, size: 1, exchange: 'Q', side: 'buy' }] },
    event: 'l2-connection-status',
    payload: { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' },
    after: { l2Connected: true, l2Symbol: 'AAPL', l2Protocol: 'quic', dataLevel: 'l2', l2Status: 'QUIC: L2 Connected', depthData: null, trades: [] },
  },
  {
    name: "the symbol connect's own status has neither protocol nor level",
    event: 'l2-connection-status',
    payload: { connected: true, level: null, protocol: null, symbol: 'AAPL' },
    after: { l2Connected: true, l2Protocol: null, dataLevel: 'l2', l2Status: ': L2 Connected' },
  },
  {
    name: 'a session that ends with a symbol has no level 2',
    before: { l2Connected: true, dataLevel: 'l2' },
    event: 'l2-connection-status',
    payload: { connected: false, symbol: 'AAPL', protocol: 'ws' },
    after: { l2Connected: false, l2Symbol: 'AAPL', dataLevel: null, l2Status: 'L2 unavailable' },
  },
  {
    name: 'a live session torn down for a reconnect is at once not live, and has lost no feed',
    before: {
      l2Connected: true,
      dataLevel: 'l2',
      l2Protocol: 'quic-tunnel',
      depthStatus: 'Depth subscription active',
      depthData: {} as never,
      trades: [{ time: 't', price: 1, size: 1, exchange: 'Q', side: 'buy' }],
    },
    event: 'l2-connection-status',
    payload: { connected: false, symbol: 'AAPL', protocol: null, level: null, connecting: true },
    after: {
      l2Connected: false,
      l2Symbol: 'AAPL',
      dataLevel: null,
      l2Status: 'Connecting...',
      depthStatus: null,
      depthData: null,
      trades: [],
    },
  },
  {
    name: 'a session that ends without a symbol is disconnected',
    event: 'l2-connection-status',
    payload: { connected: false, symbol: null, protocol: null },
    after: { l2Symbol: null, l2Status: 'Disconnected' },
  },
  {
    name: 'depth off with a known protocol',
    before: { l2Protocol: 'quic' },
    event: 'depth-toggle',
    payload: { level: 'l1' },
    after: { dataLevel: 'l1', l2Status: 'QUIC: L1 Connected' },
  },
  {
    name: 'depth on without a protocol',
    event: 'depth-toggle',
    payload: {},
    after: { dataLevel: 'l2', l2Status: 'L2 Connected' },
  },
  {
    name: 'company information',
    event: 'company-info',
    payload: { long_name: 'Apple Inc.', industry: 'Tech', category: null },
    after: { companyInfo: { long_name: 'Apple Inc.', industry: 'Tech', category: null } },
  },
  {
    name: 'a lost connection ends what the depth status said',
    before: { l2Connected: true, dataLevel: 'l2', depthStatus: 'Depth subscription active' },
    event: 'l2-connection-status',
    payload: { connected: false, symbol: 'AAPL', protocol: null },
    after: { depthStatus: 'Depth feed lost' },
  },
  {
    name: 'a lost connection is told even when the feed had said nothing',
    before: { l2Connected: true, dataLevel: 'l2' },
    event: 'l2-connection-status',
    payload: { connected: false, symbol: 'AAPL', protocol: null },
    after: { depthStatus: 'Depth feed lost' },
  },
  {
    name: 'a connection that never came loses no feed',
    event: 'l2-connection-status',
    payload: { connected: false, symbol: 'AAPL', protocol: null },
    after: { depthStatus: null },
  },
  {
    name: 'a connection regained is no longer lost',
    before: { depthStatus: 'Depth feed lost' },
    event: 'l2-connection-status',
    payload: { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' },
    after: { depthStatus: null },
  },
  {
    name: 'a connection keeps what the feed said',
    before: { depthStatus: 'Depth subscription active' },
    event: 'l2-connection-status',
    payload: { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' },
    after: { depthStatus: 'Depth subscription active' },
  },
  { name: 'the next depth status after a loss', before: { depthStatus: 'Depth feed lost' }, event: 'depth-status', payload: 'Depth subscription active', after: { depthStatus: 'Depth subscription active' } },
  { name: 'a depth status text', event: 'depth-status', payload: 'Delayed data', after: { depthStatus: 'Delayed data' } },
  { name: 'an empty depth status clears it', before: { depthStatus: 'x' }, event: 'depth-status', payload: '', after: { depthStatus: null } },
  {
    name: 'limit bands',
    before: { l2Symbol: 'AAPL' },
    event: 'luld-update',
    payload: { symbol: 'AAPL', limit_up: 12.5, limit_down: 10.25, indicator: 'X' },
    after: { luldData: { limitUp: 12.5, limitDown: 10.25 } },
  },
  {
    name: 'limit bands that name no symbol are the active symbol\'s',
    before: { l2Symbol: 'AAPL' },
    event: 'luld-update',
    payload: { symbol: null, limit_up: 12.5, limit_down: 10.25, indicator: null },
    after: { luldData: { limitUp: 12.5, limitDown: 10.25 } },
  },
  {
    name: 'limit bands of another symbol are ignored',
    before: { l2Symbol: 'AAPL', luldData: { limitUp: 200.34, limitDown: 181.26 } },
    event: 'luld-update',
    payload: { symbol: 'TSLA', limit_up: 262.54, limit_down: 237.54, indicator: null },
    after: { luldData: { limitUp: 200.34, limitDown: 181.26 } },
  },
  {
    name: 'limit bands without an active symbol are ignored',
    event: 'luld-update',
    payload: { symbol: 'TSLA', limit_up: 262.54, limit_down: 237.54, indicator: null },
    after: { luldData: null },
  },
  {
    name: 'a new level-2 symbol takes the bands of the old one away',
    before: { l2Symbol: 'TSLA', luldData: { limitUp: 262.54, limitDown: 237.54 } },
    event: 'l2-connection-status',
    payload: { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' },
    after: { l2Symbol: 'AAPL', luldData: null },
  },
  {
    name: 'a session that ends keeps the bands of its symbol',
    before: { l2Symbol: 'AAPL', luldData: { limitUp: 200.34, limitDown: 181.26 } },
    event: 'l2-connection-status',
    payload: { connected: false, symbol: 'AAPL', protocol: 'quic' },
    after: { luldData: { limitUp: 200.34, limitDown: 181.26 } },
  },
  {
    name: 'a locate of a new id goes first',
    before: { shortLocateRequests: [locate('a'), locate('b')] },
    event: 'short-locate-update',
    payload: locate('c'),
    after: { shortLocateRequests: [locate('c'), locate('a'), locate('b')] },
  },
  {
    name: 'a locate of a known id is replaced in place',
    before: { shortLocateRequests: [locate('a'), locate('b'), locate('c')] },
    event: 'short-locate-update',
    payload: locate('b', 'QUOTED'),
    after: { shortLocateRequests: [locate('a'), locate('b', 'QUOTED'), locate('c')] },
  },
  {
    name: 'the locate destinations',
    event: 'short-locate-destinations',
    payload: ['DESK1', 'DESK2'],
    after: { shortLocateDestinations: ['DESK1', 'DESK2'] },
  },
];

describe('event effects on the store', () => {
  it.each(eventCases)('$event: $name', ({ before, event, payload, after }) => {
    const { store, backend } = makeStore();
    if (before) store.set(before);
    backend.emit(event, payload as Events[typeof event]);
    expect(store.state).toMatchObject(after);
  });

  it('keeps every other field as it was', () => {
    const { store, backend } = makeStore();
    const before = store.state;
    backend.emit('depth-status', 'Delayed');
    const { depthStatus: _changed, ...rest } = store.state;
    const { depthStatus: _was, ...restBefore } = before;
    expect(rest).toEqual(restBefore);
  });

  it('writes the symbol of every market-data status to the last symbol, and no other', () => {
    const storage = memoryStorage();
    const { backend } = makeStore({ storage });
    backend.emit('l2-connection-status', { connected: false, symbol: 'MSFT', protocol: null });
    expect(storage.values['orvane2-last-symbol']).toBe('MSFT');
    backend.emit('l2-connection-status', { connected: false, symbol: null, protocol: null });
    expect(storage.values['orvane2-last-symbol']).toBe('MSFT');
  });
});

describe('the connection', () => {
  const order = (id: string) => ({ orderId: id, transactionTime: '2026-01-02T15:00:00Z' });

  it('empties the session orders when another account connects, not when the same one repeats', () => {
    const { store, backend } = makeStore();
    backend.emit('connection-status', { connected: true, account: 'A1', status: 'ok' });
    store.mergeOrders([order('1'), order('2')]);
    backend.emit('connection-status', { connected: true, account: 'A1', status: 'ok' });
    expect(store.sessionOrders.size).toBe(2);
    backend.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    expect(store.sessionOrders.size).toBe(2);
    backend.emit('connection-status', { connected: true, account: 'A2', status: 'ok' });
    expect(store.sessionOrders.size).toBe(0);
  });

  it('empties the session orders when the snapshot moves to another account, keeping the new account\'s', () => {
    const { store, backend } = makeStore();
    const account = (id: string) => ({ id, accountCode: id, paperMoney: true, cashType: null, tradeAssetTypes: null, currency: null });
    // As the orders table does: every snapshot's orders join the session's.
    store.watch(['tradingState'], () => store.mergeOrders(store.state.tradingState?.orders));
    backend.emit('connection-status', { connected: true, account: 'A1', status: 'ok' });
    backend.emit('state-update', { state: snapshot({ current_account: account('A1'), orders: [order('1')] }) });
    backend.emit('state-update', { state: snapshot({ current_account: account('A1'), orders: [order('2')] }) });
    expect([...store.sessionOrders.values()].map((o) => o.orderId).sort()).toEqual(['1', '2']);
    backend.emit('state-update', { state: snapshot({ current_account: account('A2'), orders: [order('3')] }) });
    expect([...store.sessionOrders.values()].map((o) => o.orderId)).toEqual(['3']);
    backend.emit('state-update', { state: snapshot({ current_account: null, orders: [] }) });
    expect(store.sessionOrders.size).toBe(1);
  });

  it('loads the locates once on connecting, and logs what came back', async () => {
    const { store, backend } = makeStore();
    backend
      .answer('get_short_locate_destinations', () => ['DESK1'])
      .fail('get_short_locate_requests', 'Not connected');
    backend.emit('connection-status', { connected: true, account: 'A1', status: 'ok' });
    backend.emit('connection-status', { connected: true, account: 'A1', status: 'ok' });
    await settle();
    expect(store.state.shortLocateDestinations).toEqual(['DESK1']);
    expect(backend.calls.filter((c) => c.cmd === 'diag_log').map((c) => c.args.msg)).toEqual([
      'fetchShortLocateState() called',
      'get_short_locate_destinations resolved: ["DESK1"]',
      'get_short_locate_requests REJECTED: Not connected',
    ]);
  });

  it('keeps the locates it has when the backend answers empty lists, and ignores a failing diag_log', async () => {
    const { store, backend } = makeStore();
    backend.fail('diag_log', 'broken');
    store.set({ shortLocateDestinations: ['KEPT'] });
    store.fetchShortLocateState();
    await settle();
    expect(store.state.shortLocateDestinations).toEqual(['KEPT']);
  });

  it('shows a failed connect as an error and a working one through its event', async () => {
    const { store, backend } = makeStore();
    backend.fail('connect_broker', 'Connection failed: login failed: bad password');
    const seen: string[] = [];
    store.watch(['brokerStatus'], () => seen.push(store.state.brokerStatus));
    expect(await store.connectBroker()).toBe(false);
    expect(seen).toEqual(['Disconnected', 'Connecting...', 'Error: Connection failed: login failed: bad password']);
    expect(store.state.brokerConnected).toBe(false);

    backend.answer('connect_broker', () => null);
    expect(await store.connectBroker()).toBe(true);
    expect(store.state.brokerStatus).toBe('Connecting...');
    expect(backend.commands()).toContain('get_short_locate_requests');
  });
});

describe('the subscriptions', () => {
  it('of the Short Locates panel are three, and a snapshot leaves its store alone', () => {
    const { store, backend } = makeStore({ locator: true });
    expect(backend.subscribed()).toEqual(['connection-status', 'short-locate-destinations', 'short-locate-update']);
    backend.emit('state-update', { state: snapshot() });
    expect(store.state.tradingState).toBeNull();
  });

  it('are made once per store', () => {
    const { store, backend } = makeStore();
    store.initListeners();
    store.initLocatorListeners();
    const seen = vi.fn();
    store.watch(['brokerStatus'], seen);
    backend.emit('connection-status', { connected: false, account: null, status: 'changed' });
    expect(seen).toHaveBeenCalledTimes(2);
    expect(backend.subscribed()).toContain('trades-batch');
  });
});

describe('the display toggles', () => {
  it('start from local storage, flip, and write the new value', () => {
    const storage = memoryStorage({ 'orvane2-show-exchanges': 'false', 'orvane2-l2-stats': 'no' });
    const { store } = makeStore({ storage });
    expect([store.state.showExchanges, store.state.showPriceColors, store.state.showL2Stats]).toEqual([false, false, true]);
    store.toggleExchanges();
    store.togglePriceColors();
    expect([store.state.showExchanges, store.state.showPriceColors]).toEqual([true, true]);
    expect(storage.values).toMatchObject({ 'orvane2-show-exchanges': 'true', 'orvane2-show-price-colors': 'true' });
  });
});
