import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState } from '../bridge/contract';
import { FakeBackend, settle } from '../testing/fake_backend';
import { takeDown, takeDownAfterTest } from '../testing/teardown';
import { mountMainWindow } from './main/main_view';
import { mountPositionsOrdersView, mountShortLocatesView } from './panels/panel_views';
import { locateTime } from './panels/short_locates_view';

const snapshot = (patch: Partial<AppState> = {}): AppState => ({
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
});

// What the page shows: the text of everything not hidden.
const visibleText = (node: Node): string => {
  if (node instanceof HTMLElement && node.hidden) return '';
  if (node.nodeType === Node.TEXT_NODE) return node.textContent ?? '';
  return [...node.childNodes].map(visibleText).join('');
};

const rows = (root: HTMLElement, title: string) => {
  const block = [...root.querySelectorAll('section')].find((s) => s.querySelector('header')?.textContent?.startsWith(title));
  return [...(block?.querySelectorAll('tbody tr') ?? [])]
    .filter((tr) => !(tr.parentElement as HTMLElement).hidden && !(tr as HTMLElement).hidden)
    .map((tr) => [...tr.querySelectorAll('td')].map((td) => visibleText(td)));
};

const field = (root: HTMLElement, name: string) => root.querySelector(`[data-field="${name}"]`)?.textContent;

let root: HTMLElement;
beforeEach(() => {
  localStorage.clear();
  root = document.createElement('div');
  document.body.replaceChildren(root);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  takeDown();
  vi.restoreAllMocks();
});

const stillWindow = {
  setSize: async () => {},
  setPosition: async () => {},
  innerSize: async () => ({ width: 1400, height: 800 }),
  outerPosition: async () => ({ x: 0, y: 0 }),
  onResized: () => () => {},
  onMoved: () => () => {},
};

function mainWindow(backend: FakeBackend) {
  const titles: string[] = [];
  const { store, view } = takeDownAfterTest(mountMainWindow(root, {
    backend,
    setTitle: async (t) => {
      titles.push(t);
    },
    setAlwaysOnTop: async () => {},
    window: stillWindow,
    screen: async () => null,
    ready: async () => {},
  }));
  // Positions and orders start hidden; the toggle_orders key shows them.
  view.togglePositions();
  return { store, titles };
}

describe('the main view', () => {
  it('starts with the version in its title and shows the snapshot the backend sends', async () => {
    const backend = new FakeBackend()
      .answer('get_version', () => '0.1.2')
      .answer('get_ui_settings', () => ({ splash_timeout_secs: 5, theme: null, auto_connect_broker: false }))
      .answer('diag_log', () => null)
      .answer('get_short_locate_destinations', () => [])
      .answer('get_short_locate_requests', () => []);
    const { titles } = mainWindow(backend);
    await settle();
    expect(titles).toEqual(['Orvane2 v0.1.2']);
    expect(visibleText(root.querySelector('footer')!)).toBe('OFFL2: OFFEsc: Configv0.1.2');
    expect(root.textContent).toContain('Connect to view positions');
    expect(backend.commands()).not.toContain('connect_broker');

    backend.emit('connection-status', { connected: true, account: 'A1', status: 'dxTrade: Connected' });
    backend.emit('state-update', {
      state: snapshot({
        accounts: [
          { id: 'A1', accountCode: 'ABC', paperMoney: true, cashType: null, tradeAssetTypes: null, currency: null },
          { id: 'A2', accountCode: null, paperMoney: false, cashType: null, tradeAssetTypes: null, currency: null },
        ],
        positions: [{ symbol: 'AAPL', quantity: 100, costBasis: 10.5, cost: 1050 }],
        orders: [
          { orderId: 'O1', instrument: 'AAPL', side: 'BUY', type: 'LIMIT', quantity: 100, limitPrice: 10.5, status: 'FILLED', transactionTime: '2026-01-02T15:00:00Z' },
        ],
      }),
    });
    expect(field(root, 'brokerStatus')).toBe('dxTrade: Connected');
    const accounts = root.querySelector<HTMLSelectElement>('.account-select')!;
    expect([...accounts.options].map((o) => [o.value, o.textContent])).toEqual([
      ['A1', 'ABC (paper)'],
      ['A2', 'A2'],
    ]);
    expect([accounts.hidden, accounts.value]).toEqual([false, 'A1']);
    expect(rows(root, 'Positions')).toEqual([['AAPL', '100', '10.50', '1050.00', 'X']]);
    const time = new Date('2026-01-02T15:00:00Z').toLocaleTimeString();
    expect(rows(root, 'Orders')).toEqual([['AAPL', 'BUY', 'LIMIT', '100', '10.50', '--', '--', 'FILLED', time, '']]);

    // An order that leaves the snapshot stays listed.
    backend.emit('state-update', { state: snapshot({ orders: [{ orderId: 'O2', status: 'WORKING', issueTime: '2026-01-02T16:00:00Z' }] }) });
    expect(rows(root, 'Orders').map((r) => r[7])).toEqual(['WORKING', 'FILLED']);
  });

  it('shows a failed start-up connect as an error and keeps working', async () => {
    const backend = new FakeBackend()
      .fail('get_version', 'no version')
      .answer('get_ui_settings', () => ({ splash_timeout_secs: 5, theme: null, auto_connect_broker: true }))
      .fail('connect_broker', 'Connection failed: IO error: connection refused');
    localStorage.setItem('orvane2-last-symbol', 'MSFT');
    const { store } = mainWindow(backend);
    await settle();
    expect(field(root, 'brokerStatus')).toBe('Error: Connection failed: IO error: connection refused');
    expect(root.querySelector('.broker-status')?.classList.contains('negative')).toBe(true);
    expect(store.state).toMatchObject({ brokerConnected: false, l2Symbol: 'MSFT', version: '' });
    const button = root.querySelector<HTMLButtonElement>('.connect-button')!;
    expect([button.textContent, button.disabled]).toEqual(['Connect Broker', false]);

    backend.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    expect(field(root, 'brokerStatus')).toBe('Disconnected');
  });

  it('skips the whole settings step when get_ui_settings fails', async () => {
    const backend = new FakeBackend().answer('get_version', () => '1').fail('get_ui_settings', 'broken');
    localStorage.setItem('orvane2-last-symbol', 'MSFT');
    const { store } = mainWindow(backend);
    await settle();
    expect(store.state.l2Symbol).toBeNull();
    expect(backend.commands()).not.toContain('connect_broker');
  });

  it("puts the backend's texts into the page as text", async () => {
    const backend = new FakeBackend();
    const { store } = mainWindow(backend);
    const markup = '<img src=x onerror="window.hacked=1">';
    backend.emit('connection-status', { connected: true, account: 'A1', status: markup });
    backend.emit('state-update', {
      state: snapshot({
        accounts: [{ id: 'A1', accountCode: markup, paperMoney: null, cashType: null, tradeAssetTypes: null, currency: null }],
        positions: [{ symbol: markup }],
        orders: [{ orderId: 'O1', instrument: markup, status: 'REJECTED', rejectReason: markup }],
      }),
    });
    store.set({ orderError: markup, depthStatus: markup });
    expect(root.querySelector('img')).toBeNull();
    expect(field(root, 'brokerStatus')).toBe(markup);
    expect(field(root, 'orderError')).toBe(markup);
    expect(rows(root, 'Orders')[0][7]).toBe(`REJECTED${markup}`);
    expect(root.querySelector('.reject-reason')?.getAttribute('title')).toBe(markup);
  });
});

// A page that loads while the backend runs: a reload, a web process that ended and was reloaded, another window.
describe('a main page that starts while the backend runs', () => {
  type Trading = { connected: boolean; connecting?: boolean; account: string | null; state: AppState | null };
  const session = { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' };
  // The backend as a page finds it; `trading` and `l2` may be held back by the case.
  const running = (trading: () => Trading | Promise<Trading>, l2: () => unknown = () => null) =>
    new FakeBackend()
      .answer('get_version', () => '1')
      .answer('get_ui_settings', () => ({ splash_timeout_secs: 5, theme: null, auto_connect_broker: true }))
      .answer('get_config', () => ({ broker_type: 'ibkr' }) as never)
      .answer('get_trading_state', trading)
      .answer('get_l2_status', l2 as never)
      .answer('connect_broker', () => null)
      .answer('diag_log', () => null)
      .answer('get_short_locate_destinations', () => ['DESK'])
      .answer('get_short_locate_requests', () => []);
  const held = <T,>() => {
    let release: (value: T) => void = () => {};
    const answer = new Promise<T>((resolve) => (release = resolve));
    return { answer: () => answer, release: (value: T) => release(value) };
  };
  const connected: Trading = {
    connected: true,
    account: 'A1',
    state: snapshot({ positions: [{ symbol: 'AAPL', quantity: 100, costBasis: 10.5, cost: 1050 }] }),
  };

  it.each<[string, (backend: FakeBackend) => void, Trading, boolean]>([
    ['a connected broker is taken as it is', () => {}, connected, false],
    ['nothing connected: auto-connect connects', () => {}, { connected: false, account: null, state: null }, true],
    [
      'a broker stored but since lost: auto-connect connects',
      () => {},
      { connected: false, account: 'A1', state: snapshot() },
      true,
    ],
    [
      'a connect told while the page asks is newer than the answer',
      (backend) => backend.emit('connection-status', { connected: true, account: 'A1', status: 'IBKR: Connected' }),
      { connected: false, account: null, state: null },
      false,
    ],
  ])('%s', async (_, meanwhile, trading, connects) => {
    const answer = held<Trading>();
    const backend = running(answer.answer);
    const { store } = mainWindow(backend);
    await settle();
    meanwhile(backend);
    answer.release(trading);
    await settle();
    await settle();
    expect(backend.commands().filter((c) => c === 'connect_broker')).toHaveLength(connects ? 1 : 0);
    if (!connects) {
      expect(field(root, 'brokerStatus')).toBe('IBKR: Connected');
      expect(store.state).toMatchObject({ brokerConnected: true, brokerAccount: 'A1' });
      // Its locates are fetched as after a connect.
      expect(backend.commands()).toContain('get_short_locate_requests');
    }
    if (trading.connected) expect(rows(root, 'Positions')).toEqual([['AAPL', '100', '10.50', '1050.00', 'X']]);
  });

  // A reload during a slow login: the page shows the connect running and takes its outcome, whatever the
  // automatic connect says; connect_broker, called once, joins the running connect (a second login would end it).
  it.each<[string, boolean, 'connected' | 'refused']>([
    ['with auto-connect, the login succeeds', true, 'connected'],
    ['without auto-connect, the login succeeds', false, 'connected'],
    ['with auto-connect, the login is refused', true, 'refused'],
  ])('a connect running as the page starts is waited for, never made again: %s', async (_, auto, outcome) => {
    let answer: (refusal: string | null) => void = () => {};
    const joined = new Promise<null>((resolve, reject) => {
      answer = (refusal) => (refusal === null ? resolve(null) : reject(refusal));
    });
    const backend = running(() => ({ connected: false, connecting: true, account: null, state: null }))
      .answer('get_ui_settings', () => ({ splash_timeout_secs: 5, theme: null, auto_connect_broker: auto }))
      .answer('connect_broker', () => joined);
    const connects = () => backend.commands().filter((c) => c === 'connect_broker').length;
    const { store } = mainWindow(backend);
    await settle();
    await settle();
    expect(field(root, 'brokerStatus')).toBe('Connecting...');
    expect(connects()).toBe(1);

    if (outcome === 'connected') {
      backend.emit('connection-status', { connected: true, account: 'A1', status: 'IBKR: Connected' });
      answer(null);
    } else {
      answer('Connection failed: login failed: bad password');
    }
    await settle();
    await settle();
    expect(connects()).toBe(1);
    if (outcome === 'connected') {
      expect(field(root, 'brokerStatus')).toBe('IBKR: Connected');
      expect(store.state.brokerConnected).toBe(true);
    } else {
      expect(field(root, 'brokerStatus')).toBe('Error: Connection failed: login failed: bad password');
      expect(store.state.brokerConnected).toBe(false);
    }
  });

  it('a snapshot sent while the page asks is newer than the answer', async () => {
    const answer = held<Trading>();
    const backend = running(answer.answer);
    mainWindow(backend);
    await settle();
    backend.emit('state-update', { state: snapshot({ positions: [{ symbol: 'TSLA', quantity: 5, costBasis: 200, cost: 1000 }] }) });
    answer.release(connected);
    await settle();
    expect(rows(root, 'Positions')).toEqual([['TSLA', '5', '200.00', '1000.00', 'X']]);
  });

  it('shows the running level-2 session, not the stored symbol', async () => {
    localStorage.setItem('orvane2-last-symbol', 'MSFT');
    const backend = running(() => connected, () => session);
    const { store } = mainWindow(backend);
    await settle();
    await settle();
    expect(store.state).toMatchObject({ l2Symbol: 'AAPL', l2Connected: true, l2Status: 'QUIC: L2 Connected', dataLevel: 'l2' });
    expect(visibleText(root.querySelector('.market-indicators')!)).toBe('●QUICL2');
    expect(root.querySelector('.market-dot')?.classList.contains('on')).toBe(true);
  });

  it.each<[string, unknown, Partial<Record<string, unknown>>]>([
    ['no session: the stored symbol, nothing connected', null, { l2Symbol: 'MSFT', l2Connected: false, l2Status: 'Disconnected' }],
    [
      'a session whose source is lost',
      { connected: false, symbol: 'TSLA', protocol: null, level: null },
      { l2Symbol: 'TSLA', l2Connected: false, l2Status: 'L2 unavailable' },
    ],
    ['a session switched to level 1', { ...session, level: 'l1' }, { l2Connected: true, dataLevel: 'l1', l2Status: 'QUIC: L1 Connected' }],
  ])('%s', async (_, word, shown) => {
    localStorage.setItem('orvane2-last-symbol', 'MSFT');
    const { store } = mainWindow(running(() => connected, () => word));
    await settle();
    await settle();
    expect(store.state).toMatchObject(shown);
  });

  it('a level-2 word told while the page asks is newer than the answer', async () => {
    const answer = held<unknown>();
    const backend = running(() => connected, answer.answer);
    const { store } = mainWindow(backend);
    await settle();
    backend.emit('l2-connection-status', { connected: true, symbol: 'TSLA', protocol: 'ws', level: 'l2' });
    answer.release(session);
    await settle();
    expect(store.state).toMatchObject({ l2Symbol: 'TSLA', l2Protocol: 'ws' });
  });
});

describe('the panels', () => {
  it('Positions & Orders starts from the stored snapshot and the logged orders', async () => {
    const backend = new FakeBackend()
      .answer('get_trading_state', () => ({
        connected: true,
        account: 'A1',
        state: snapshot({ positions: [{ symbol: 'TSLA', quantity: -5, costBasis: 200, cost: -1000 }] }),
      }))
      .answer('get_session_orders', () => [{ orderChainId: 'C9', instrument: 'TSLA', status: 'CANCELLED', issueTime: '2026-01-02T14:00:00Z' }]);
    const { store } = takeDownAfterTest(mountPositionsOrdersView(root, { backend, ready: async () => {} }));
    await settle();
    expect(store.state).toMatchObject({ brokerConnected: true, brokerAccount: 'A1' });
    expect(rows(root, 'Positions')).toEqual([['TSLA', '-5', '200.00', '-1000.00', 'X']]);
    expect(rows(root, 'Orders').map((r) => r[7])).toEqual(['CANCELLED']);
    expect(backend.subscribed()).toContain('state-update');
  });

  it('Positions & Orders learns the running level-2 session, which prices its closes', async () => {
    const backend = new FakeBackend()
      .answer('get_trading_state', () => ({ connected: true, account: 'A1', state: snapshot() }))
      .answer('get_session_orders', () => [])
      .answer('get_l2_status', () => ({ connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' }));
    const { store } = takeDownAfterTest(mountPositionsOrdersView(root, { backend, ready: async () => {} }));
    await settle();
    expect(store.state).toMatchObject({ l2Symbol: 'AAPL', l2Connected: true });
  });

  it('Positions & Orders keeps the newest logged version of an order, with or without its time', async () => {
    const version = (id: string, status: string, transactionTime: string | null) => ({ orderId: id, instrument: 'AAPL', status, transactionTime });
    const backend = new FakeBackend()
      .answer('get_trading_state', () => ({ connected: true, account: 'A1', state: snapshot() }))
      .answer('get_session_orders', () => [
        version('O1', 'CANCELLED', null),
        version('O1', 'WORKING', null),
        version('O2', 'FILLED', '2026-01-02T14:00:02Z'),
        version('O2', 'WORKING', '2026-01-02T14:00:01Z'),
      ]);
    takeDownAfterTest(mountPositionsOrdersView(root, { backend, ready: async () => {} }));
    await settle();
    expect(rows(root, 'Orders').map((r) => r[7]).sort()).toEqual(['CANCELLED', 'FILLED']);
  });

  it('Positions & Orders shows nothing half-filled when its start-up calls fail', async () => {
    const backend = new FakeBackend().fail('get_trading_state', 'x').fail('get_session_orders', 'y');
    const { store } = takeDownAfterTest(mountPositionsOrdersView(root, { backend, ready: async () => {} }));
    await settle();
    expect(store.state.brokerConnected).toBe(false);
    expect(root.textContent).toContain('Connect to view positions');
    backend.emit('connection-status', { connected: true, account: 'A1', status: 'ok' });
    backend.emit('state-update', { state: snapshot({ positions: [{ symbol: 'AAPL', quantity: 1 }] }) });
    expect(rows(root, 'Positions')[0][0]).toBe('AAPL');
  });

  it('Short Locates follows three events and lists the requests', async () => {
    const backend = new FakeBackend()
      .answer('diag_log', () => null)
      .answer('get_short_locate_destinations', () => ['DESK'])
      .answer('get_short_locate_requests', () => []);
    const now = () => Date.parse('2026-01-02T15:00:45Z');
    takeDownAfterTest(mountShortLocatesView(root, { backend, ready: async () => {}, now }));
    await settle();
    expect(backend.subscribed()).toEqual(['connection-status', 'short-locate-destinations', 'short-locate-update']);
    expect([...root.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['DESK']);
    expect(visibleText(root)).toContain('No locate requests');
    backend.emit('short-locate-update', {
      id: 'L1',
      symbol: 'GME',
      requestedQuantity: 100,
      destination: 'DESK',
      status: 'QUOTED',
      quote: { availableQuantity: 100, ratePerShare: 0.0125, totalCost: 1.25, expiresAt: '2026-01-02T15:01:00Z' },
      createdAt: '2026-01-02T15:00:00Z',
    });
    const line = root.querySelector('.locate-line')!;
    expect([...line.children].map((c) => visibleText(c))).toEqual([
      locateTime('2026-01-02T15:00:00Z'),
      'GME',
      '100',
      'QUOTED',
      '0.0125',
      'AcceptDecline',
    ]);
    expect(visibleText(root.querySelector('.locate-detail')!)).toBe('Avail: 100 | Cost: $1.25 | 15s');
  });
});

describe('taking a view down', () => {
  const backendForEveryView = () =>
    new FakeBackend()
      .answer('get_version', () => '1.0')
      .answer('get_hotkeys', () => [])
      .answer('get_ui_settings', () => ({ splash_timeout_secs: 30, theme: null, auto_connect_broker: false }))
      .answer('get_config', () => ({}) as never)
      .answer('get_l2_settings', () => ({}) as never)
      .answer('get_order_settings', () => ({ close_order_type: 'limit', close_price_offset: 0 }) as never)
      .answer('get_trading_state', () => ({ connected: true, account: 'A1', state: snapshot() }))
      .answer('get_session_orders', () => [])
      .answer('diag_log', () => null)
      .answer('get_short_locate_destinations', () => ['DESK'])
      .answer('get_short_locate_requests', () => []);
  const quiet = { ready: async () => {} };

  it.each<[string, (backend: FakeBackend) => { dispose(): void }]>([
    [
      'the main window',
      (backend) =>
        mountMainWindow(root, {
          ...quiet,
          backend,
          setTitle: async () => {},
          setAlwaysOnTop: async () => {},
          window: stillWindow,
          screen: async () => null,
        }),
    ],
    ['Positions & Orders', (backend) => mountPositionsOrdersView(root, { ...quiet, backend })],
    ['Short Locates', (backend) => mountShortLocatesView(root, { ...quiet, backend })],
  ])('%s stops every timer, frame, window listener and subscription it started', async (_, mount) => {
    vi.useFakeTimers();
    const added = vi.spyOn(window, 'addEventListener');
    const removed = vi.spyOn(window, 'removeEventListener');
    const backend = backendForEveryView();
    const view = mount(backend);
    await vi.advanceTimersByTimeAsync(0);
    // A session whose prints wait for their frame, as they do when the view goes mid-stream. No symbol: the
    // page's storage would queue its own storage event, which is the page's and not the view's.
    backend.emit('l2-connection-status', { connected: true, symbol: null, protocol: 'quic', level: 'l2' });
    backend.emit('trades-batch', [{ time: '13:21:28', price: 10, size: 100, exchange: 'Q' }]);
    expect(vi.getTimerCount()).toBeGreaterThan(0);

    view.dispose();
    try {
      expect(vi.getTimerCount()).toBe(0);
      expect(backend.subscribed()).toEqual([]);
      const listeners = (spy: typeof added) => spy.mock.calls.map(([type, fn]) => [type, fn]);
      expect(listeners(removed)).toEqual(expect.arrayContaining(listeners(added)));
      expect(root.childElementCount).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});
