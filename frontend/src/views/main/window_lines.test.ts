import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Account } from '../../bridge/contract';
import { FakeBackend, settle } from '../../testing/fake_backend';
import { FakeFrames } from '../../testing/fake_frames';
import { WindowStore } from '../../store/window_store';
import { mountMetricsBar } from './metrics_bar';
import { mountOrderBar, orderArgs, type OrderTicket, ticketRefusal } from './order_bar';
import { mountStatusBar } from './status_bar';
import { mountToolbar, type ToolbarProps } from './toolbar';
import { mountDepthLadder } from './depth_ladder';
import { runTradeAction } from '../../trading/trade_actions';
import { takeDown, takeDownAfterTest } from '../../testing/teardown';
import { declaredStyle, withStyleSheets } from '../../testing/style_rules';
import themeCss from '../../theme/theme.css?raw';
import windowLinesCss from './window_lines.css?raw';

let host: HTMLElement;
beforeEach(() => {
  host = document.createElement('div');
  document.body.replaceChildren(host);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  takeDown();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const visibleText = (node: Node): string => {
  if (node instanceof HTMLElement && node.hidden) return '';
  if (node.nodeType === Node.TEXT_NODE) return node.textContent ?? '';
  return [...node.childNodes].map(visibleText).join('');
};

function makeStore(backend = new FakeBackend()) {
  backend
    .answer('diag_log', () => null)
    .answer('get_short_locate_destinations', () => [])
    .answer('get_short_locate_requests', () => []);
  const store = new WindowStore({ backend, frames: new FakeFrames(), storage: undefined });
  takeDownAfterTest(() => store.dispose());
  store.initListeners();
  return { backend, store };
}

const props = (patch: Partial<ToolbarProps> = {}): ToolbarProps => ({
  layoutMode: 'standard',
  alwaysOnTop: false,
  onCycleLayout: () => {},
  onToggleAot: () => {},
  ...patch,
});

const account = (id: string, accountCode: string | null, paperMoney: boolean | null): Account => ({
  id,
  accountCode,
  paperMoney,
  cashType: null,
  tradeAssetTypes: null,
  currency: null,
});

function typeSymbol(text: string) {
  const box = host.querySelector<HTMLInputElement>('.symbol-box')!;
  box.value = text;
  box.dispatchEvent(new Event('input'));
  box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
  return box;
}

describe('the toolbar', () => {
  it('names the broker once the configuration says which, and lists accounts only when there is a choice', async () => {
    let answer: (v: unknown) => void = () => {};
    const { backend, store } = makeStore(new FakeBackend().answer('get_config', () => new Promise((r) => (answer = r)) as never));
    takeDownAfterTest(mountToolbar(host, store, props(), { backend }));
    const button = host.querySelector('.connect-button')!;
    expect(button.textContent).toBe('Connect Broker');
    answer({ broker_type: 'ibkr' });
    await settle();
    expect(button.textContent).toBe('Connect IBKR');

    backend.emit('connection-status', { connected: true, account: 'A1', status: 'Connected' });
    const select = host.querySelector<HTMLSelectElement>('.account-select')!;
    store.set({ tradingState: { accounts: [account('A1', 'ABC', true)] } as never });
    expect([button.textContent, select.hidden]).toEqual(['Disconnect', true]);
    store.set({ tradingState: { accounts: [account('A1', 'ABC', true), account('A2', null, false)] } as never });
    expect([...select.options].map((o) => o.textContent)).toEqual(['ABC (paper)', 'A2']);
    backend.answer('switch_account', () => null);
    select.value = 'A2';
    select.dispatchEvent(new Event('change'));
    await settle();
    expect(backend.calls.filter((c) => c.cmd === 'switch_account')).toEqual([{ cmd: 'switch_account', args: { accountId: 'A2' } }]);
    expect(backend.commands()).toContain('get_short_locate_requests');
  });

  it('puts the selector back on the active account when a switch fails, and says why', async () => {
    const { backend, store } = makeStore(new FakeBackend().fail('switch_account', 'Switch failed: live account not allowed'));
    takeDownAfterTest(mountToolbar(host, store, props(), { backend }));
    backend.emit('connection-status', { connected: true, account: 'A1', status: 'Connected' });
    store.set({ tradingState: { accounts: [account('A1', 'ABC', true), account('A2', 'LIVE', false)] } as never });
    const select = host.querySelector<HTMLSelectElement>('.account-select')!;
    select.value = 'A2';
    select.dispatchEvent(new Event('change'));
    await settle();
    expect([select.value, store.state.brokerAccount]).toEqual(['A1', 'A1']);
    expect(store.state.orderError).toBe('Account switch failed: Switch failed: live account not allowed');
  });

  // The server moves the account on its own (a pushed switch) or keeps it where it was when it refuses one, and
  // neither sends "connection-status": only the snapshot says where orders go.
  it('shows the account of the snapshot, whatever moved it, also while a switch is on its way and after a refusal', async () => {
    let refuse: (e: unknown) => void = () => {};
    const { backend, store } = makeStore(
      new FakeBackend().answer('switch_account', () => new Promise((_, reject) => (refuse = reject)) as never),
    );
    takeDownAfterTest(mountToolbar(host, store, props(), { backend }));
    const accounts = [account('20001', 'ACC1', true), account('20002', 'ACC2', true), account('20003', 'ACC3', true)];
    const on = (id: string) => backend.emit('state-update', { state: { accounts, current_account: accounts.find((a) => a.id === id)! } as never });
    const select = host.querySelector<HTMLSelectElement>('.account-select')!;
    const shown = () => select.selectedOptions[0]?.textContent;

    backend.emit('connection-status', { connected: true, account: '20001', status: 'dxTrade: Connected' });
    on('20001');
    expect(shown()).toBe('ACC1 (paper)');
    on('20002');
    expect(shown()).toBe('ACC2 (paper)');

    select.value = '20003';
    select.dispatchEvent(new Event('change'));
    on('20002');
    expect(shown()).toBe('ACC2 (paper)');
    on('20001');
    expect(shown()).toBe('ACC1 (paper)');
    refuse('Switch failed: HTTP error: 409 Conflict');
    await settle();
    expect(shown()).toBe('ACC1 (paper)');

    store.set({ brokerAccount: '20003' });
    expect(shown()).toBe('ACC1 (paper)');
    // Until a snapshot names an account, the connection's word is all there is.
    store.set({ tradingState: { accounts, current_account: null } as never });
    expect(shown()).toBe('ACC3 (paper)');
  });

  it('connects a symbol typed in any case, and looks up its borrow status only while the broker is connected', async () => {
    const { backend, store } = makeStore(
      new FakeBackend()
        .answer('connect_symbol', () => null)
        .answer('search_symbol', () => ({ symbol: 'GME', borrow_status: 'HTB' })),
    );
    takeDownAfterTest(mountToolbar(host, store, props(), { backend }));
    typeSymbol('   ');
    expect(backend.commands()).not.toContain('connect_symbol');
    store.set({ depthData: {} as never, borrowStatus: 'ETB' });
    const box = typeSymbol('  gme ');
    expect(store.state).toMatchObject({ l2Status: 'Connecting...', depthData: null, borrowStatus: null });
    await settle();
    expect(backend.calls.filter((c) => c.cmd === 'connect_symbol')).toEqual([{ cmd: 'connect_symbol', args: { symbol: 'GME' } }]);
    expect([box.value, backend.commands().includes('search_symbol')]).toEqual(['', false]);

    store.set({ brokerConnected: true });
    typeSymbol('gme');
    await settle();
    expect(store.state.borrowStatus).toBe('HTB');
    expect(visibleText(host.querySelector('.borrow-badge')!)).toBe('HTB');
  });

  // The broker stalls the old symbol's unsubscribe: connect_symbol answers late, and until the backend's word of
  // the new session the old one goes on sending its book, prints and words.
  it('takes a symbol entered over a live one at once: the order bar, the hotkeys and the ladder never act on the old one', async () => {
    const backend = new FakeBackend()
      .answer('diag_log', () => null)
      .answer('get_short_locate_destinations', () => [])
      .answer('get_short_locate_requests', () => [])
      .answer('connect_symbol', () => new Promise<null>(() => {}))
      .answer('place_order', () => null);
    const frames = new FakeFrames();
    const store = new WindowStore({ backend, frames, storage: undefined });
    takeDownAfterTest(() => store.dispose());
    store.initListeners();
    takeDownAfterTest(mountToolbar(host, store, props(), { backend }));
    takeDownAfterTest(mountOrderBar(host, store, { backend }));
    const ladder = document.createElement('div');
    host.append(ladder);
    takeDownAfterTest(mountDepthLadder(ladder, store, { backend }));
    const aaplBook = { bids: [], asks: [], best_bid: 190.04, best_ask: 190.05, update_count: 1 } as never;
    const aaplIsLive = () => {
      backend.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' });
      backend.emit('depth-update', aaplBook);
      backend.emit('trades-batch', [{ time: '09:30:00', price: 190.04, size: 100, exchange: 'Q' }]);
      backend.emit('company-info', { long_name: 'Apple Inc.', industry: '', category: '' });
      frames.frame();
    };
    backend.emit('connection-status', { connected: true, account: 'D1', status: 'dxTrade: Connected' });
    aaplIsLive();
    expect(store.state).toMatchObject({ l2Symbol: 'AAPL', l2Connected: true, depthData: { best_bid: 190.04 } });

    const box = typeSymbol('msft');
    const desk = { store, backend, close: { type: 'limit', offset: 0 } };
    const orders = () => backend.calls.filter((c) => c.cmd === 'place_order').map((c) => c.args.symbol);
    const pageIsMsft = () => {
      expect(box.value).toBe('msft');
      expect(store.state).toMatchObject({ l2Symbol: 'MSFT', l2Connected: false, depthData: null, trades: [], companyInfo: null });
      expect(host.querySelector('.order-symbol')!.textContent).toBe('MSFT');
      expect(ladder.textContent).toContain('Connecting to MSFT...');
    };
    pageIsMsft();
    // The old session's last sends, before the backend has ended it.
    aaplIsLive();
    pageIsMsft();
    // A limit has no price of MSFT's yet; a market order is MSFT's.
    for (const action of ['limit_buy', 'market_buy', 'limit_sell']) runTradeAction(desk, action);
    await settle();
    expect(orders()).toEqual(['MSFT']);

    // The new session's first word: the page follows the backend again.
    backend.emit('l2-connection-status', { connected: false, connecting: true, symbol: 'MSFT', protocol: null, level: null });
    backend.emit('l2-connection-status', { connected: true, symbol: 'MSFT', protocol: 'ws', level: 'l2' });
    backend.emit('depth-update', { bids: [], asks: [], best_bid: 410.1, best_ask: 410.2, update_count: 1 } as never);
    frames.frame();
    expect(store.state).toMatchObject({ l2Symbol: 'MSFT', l2Connected: true, depthData: { best_bid: 410.1 } });
    runTradeAction(desk, 'limit_buy');
    await settle();
    expect(backend.calls.filter((c) => c.cmd === 'place_order').map((c) => [c.args.symbol, c.args.price])).toEqual([
      ['MSFT', undefined],
      ['MSFT', 410.1],
    ]);
  });

  it('lets the last of two symbols entered in a row speak for the box and the page', async () => {
    const answers: ((v: null) => void)[] = [];
    const { backend, store } = makeStore(
      new FakeBackend().answer('connect_symbol', () => new Promise<null>((resolve) => answers.push(resolve))),
    );
    takeDownAfterTest(mountToolbar(host, store, props(), { backend }));
    typeSymbol('msft');
    const box = typeSymbol('goog');
    expect(box.disabled).toBe(false);
    expect(store.state.l2Symbol).toBe('GOOG');
    // MSFT's session comes and goes before GOOG's.
    backend.emit('l2-connection-status', { connected: false, connecting: true, symbol: 'MSFT', protocol: null, level: null });
    backend.emit('l2-connection-status', { connected: true, symbol: 'MSFT', protocol: 'ws', level: 'l2' });
    answers[0](null);
    await settle();
    expect([store.state.l2Symbol, store.state.l2Connected, box.value]).toEqual(['GOOG', false, 'goog']);
    backend.emit('l2-connection-status', { connected: false, connecting: true, symbol: 'GOOG', protocol: null, level: null });
    answers[1](null);
    await settle();
    expect([store.state.l2Symbol, store.state.pickedSymbol, box.value]).toEqual(['GOOG', null, '']);
  });

  it('keeps the typed text and shows the failure of a symbol connect', async () => {
    const { backend, store } = makeStore(new FakeBackend().fail('connect_symbol', 'no such symbol'));
    takeDownAfterTest(mountToolbar(host, store, props(), { backend }));
    const box = typeSymbol('zzzz');
    await settle();
    expect([store.state.l2Status, box.value]).toEqual(['Error: no such symbol', 'zzzz']);
    expect(host.querySelector('.market-dot')!.classList.contains('failed')).toBe(true);
  });

  it('sends one connect for a double click and shows its failure', async () => {
    let refuse: (e: unknown) => void = () => {};
    const { backend, store } = makeStore(
      new FakeBackend().answer('connect_broker', () => new Promise((_, reject) => (refuse = reject)) as never),
    );
    takeDownAfterTest(mountToolbar(host, store, props(), { backend }));
    const button = host.querySelector<HTMLButtonElement>('.connect-button')!;
    button.click();
    button.click();
    expect([button.textContent, button.disabled]).toEqual(['...', true]);
    refuse('gateway refused');
    await settle();
    expect(backend.commands().filter((c) => c === 'connect_broker')).toHaveLength(1);
    expect(store.state.brokerStatus).toBe('Error: gateway refused');
    expect(button.textContent).toBe('Connect Broker');
  });

  it('the compact form has a dot for the connection and no account, status or company', () => {
    const { backend, store } = makeStore();
    const toolbar = takeDownAfterTest(mountToolbar(host, store, props({ layoutMode: 'compact' }), { backend }));
    expect(host.querySelector('.connect-dot')).not.toBeNull();
    expect(host.querySelectorAll('.account-select, .broker-status, .company-name, .market-protocol')).toHaveLength(0);
    expect(host.querySelector<HTMLInputElement>('.symbol-box')!.placeholder).toBe('SYM');
    const layout = host.querySelectorAll<HTMLButtonElement>('.glow-toggle')[1];
    expect([layout.textContent, layout.title]).toEqual(['▌', 'Compact · m to cycle']);
    toolbar.update({ layoutMode: 'wide', alwaysOnTop: true });
    expect(host.querySelector('.broker-status')).not.toBeNull();
    const [aot, wide] = host.querySelectorAll<HTMLButtonElement>('.glow-toggle');
    expect([aot.classList.contains('active'), wide.textContent, wide.title]).toEqual([true, '⊞', 'Wide · m to cycle']);
  });
});

describe('the metrics and status bars', () => {
  it('hide their optional parts in the compact layout', () => {
    const { backend, store } = makeStore(new FakeBackend().answer('get_version', () => '2.0'));
    const metrics = takeDownAfterTest(mountMetricsBar(host, store, { compact: false }));
    const status = takeDownAfterTest(mountStatusBar(host, store, { compact: false }, { backend }));
    store.set({
      brokerConnected: true,
      tradingState: { metrics: { equity: 1000, stockBuyingPower: null, availableFunds: 500, openPl: 0, dayClosedPl: -2 } } as never,
      l2Protocol: 'quic',
      l2Connected: true,
      dataLevel: 'l2',
      depthData: { update_count: 42 } as never,
    });
    expect(visibleText(host.querySelector('.metrics-bar')!)).toBe('Equity1000.00BP500.00Open P&L+0.00Day RPL-2.00');
    expect(host.querySelector('.metrics-bar .metric:nth-child(3) .metric-value')!.className).toContain('positive');
    expect(visibleText(host.querySelector('footer')!)).toBe('ONL2QUIC: ON42 updatesEsc: Config');
    metrics.update({ compact: true });
    status.update({ compact: true });
    expect(host.querySelector<HTMLElement>('.metrics-bar')!.hidden).toBe(true);
    expect(visibleText(host.querySelector('footer')!)).toBe('ONL2');
  });

  it('says the depth feed is lost while its connection is, not what the feed said before', () => {
    const { backend, store } = makeStore();
    takeDownAfterTest(mountStatusBar(host, store, { compact: false }, { backend }));
    const footer = host.querySelector('footer')!;
    backend.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' });
    backend.emit('depth-status', 'Depth subscription active');
    expect(visibleText(footer)).toBe('OFFL2Depth subscription activeEsc: Config');
    backend.emit('l2-connection-status', { connected: false, symbol: 'AAPL', protocol: null, level: null });
    expect(visibleText(footer)).toBe('OFFL2: OFFDepth feed lostEsc: Config');
    backend.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' });
    expect(visibleText(footer)).toBe('OFFL2Esc: Config');
  });
});

describe('a long text in the window lines', () => {
  it('is whole in the tooltip of the place that may cut it', () => {
    const { backend, store } = makeStore();
    takeDownAfterTest(mountToolbar(host, store, props(), { backend }));
    takeDownAfterTest(mountStatusBar(host, store, { compact: false }, { backend }));
    const long = 'Error: Connection failed: Failed to execute child process "dbus-launch" (No such file or directory)';
    store.set({ brokerStatus: long, orderError: long, depthStatus: long });
    const shown = ['.broker-status', '[data-field="orderError"]', '.status-bar .warning'].map((selector) => {
      const node = host.querySelector<HTMLElement>(selector)!;
      return [node.textContent, node.title];
    });
    expect(shown).toEqual([
      [long, long],
      [long, long],
      [long, long],
    ]);
  });
});

describe('the status bar with a long depth notice', () => {
  // A broker's refusals of a symbol's subscriptions, as the backend tells them: 420 characters, most of them
  // addresses.
  const url = (path: string) => `https://localhost:38211${path}?account=D1&session=3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a`;
  const refused = [
    ['Depth', '/api/marketdepth'],
    ['Time and sales', '/api/timeandsale'],
    ['Instruments', '/api/instruments/subscribeInstrumentSymbols'],
    ['Quote', '/api/marketdata'],
  ]
    .map(([what, path]) => `HTTP error: ${what} subscription failed: HTTP 503 from ${url(path)}`)
    .join('; ');
  const long = `MSFT: ${refused}`;

  it('says what failed and how, wrapping onto lines of their own at 800 px; the tooltip holds it all', () => {
    takeDownAfterTest(withStyleSheets(themeCss, windowLinesCss));
    const { backend, store } = makeStore();
    takeDownAfterTest(mountStatusBar(host, store, { compact: false }, { backend }));
    store.set({ depthStatus: long });
    const notice = host.querySelector<HTMLElement>('.status-bar .warning')!;
    const bar = host.querySelector<HTMLElement>('.status-bar')!;
    expect(notice.textContent).toBe(
      'MSFT: Depth subscription failed: HTTP 503; Time and sales subscription failed: HTTP 503; ' +
        'Instruments subscription failed: HTTP 503; Quote subscription failed: HTTP 503',
    );
    expect(notice.title).toBe(long);
    expect(['overflow', 'text-overflow', 'white-space'].map((p) => declaredStyle(notice, p))).toEqual(['', '', 'normal']);
    // The line grows to the notice's lines for as long as it is shown, as it does for an order's error.
    expect(bar.classList.contains('holds-depth-status')).toBe(true);
    expect(declaredStyle(bar, 'height')).toBe('auto');
    // At 10 px a line of an 800-pixel window holds well over 100 characters: the notice takes two.
    expect(notice.textContent!.length).toBeLessThan(200);

    store.set({ depthStatus: null });
    expect([notice.hidden, bar.classList.contains('holds-depth-status')]).toEqual([true, false]);
  });

  it('shows a notice without addresses as it stands', () => {
    const { backend, store } = makeStore();
    takeDownAfterTest(mountStatusBar(host, store, { compact: false }, { backend }));
    store.set({ depthStatus: 'Depth subscription active' });
    const notice = host.querySelector<HTMLElement>('.status-bar .warning')!;
    expect([notice.textContent, notice.title]).toEqual(['Depth subscription active', 'Depth subscription active']);
  });
});

describe("an order's outcome", () => {
  const NO_ANSWER = 'No answer from the server within 30 s: the order may have been placed; check the orders before sending it again';
  const cutting = (node: Element) =>
    ['overflow', 'text-overflow', 'white-space'].map((p) => declaredStyle(node, p)).filter((v) => ['hidden', 'ellipsis', 'nowrap'].includes(v));

  it.each([
    { name: 'an order the server left unanswered', price: '187.25', shown: `Error: ${NO_ANSWER}` },
    { name: 'a typed limit of 0', price: '0', shown: 'Error: Limit price must be above 0: BUY AAPL at 0' },
  ])('is shown whole in the order bar, its line wrapping: $name', async ({ price, shown }) => {
    takeDownAfterTest(withStyleSheets(themeCss, windowLinesCss));
    const { backend, store } = makeStore(new FakeBackend().fail('place_order', NO_ANSWER));
    takeDownAfterTest(mountOrderBar(host, store, { backend }));
    store.set({ brokerConnected: true, l2Symbol: 'AAPL' });
    host.querySelector<HTMLInputElement>('.order-price')!.value = price;
    host.querySelector<HTMLButtonElement>('.send-button')!.click();
    await settle();
    const status = host.querySelector<HTMLElement>('.order-status')!;
    expect(visibleText(status)).toBe(shown);
    expect(cutting(status)).toEqual([]);
    expect(declaredStyle(status, 'flex-shrink')).toBe('1');
  });

  it('is shown whole in the status bar, which grows while it holds it and is a fixed line again after', () => {
    takeDownAfterTest(withStyleSheets(themeCss, windowLinesCss));
    const { backend, store } = makeStore();
    takeDownAfterTest(mountStatusBar(host, store, { compact: false }, { backend }));
    const bar = host.querySelector<HTMLElement>('.status-bar')!;
    const error = host.querySelector<HTMLElement>('[data-field="orderError"]')!;
    const sizing = () => [declaredStyle(bar, 'height'), declaredStyle(bar, 'contain')];
    const fixed = sizing();
    expect(fixed).toEqual(['21px', 'strict']);
    store.set({ orderError: NO_ANSWER });
    expect([visibleText(error), error.title]).toEqual([NO_ANSWER, NO_ANSWER]);
    expect(cutting(error)).toEqual([]);
    expect(sizing()).toEqual(['auto', 'layout paint']);
    store.set({ orderError: null });
    expect(sizing()).toEqual(fixed);
  });
});

describe('the order bar', () => {
  const ticket = (patch: Partial<OrderTicket>): OrderTicket => ({
    symbol: 'aapl',
    side: 'BUY',
    type: 'LIMIT',
    quantityText: '1',
    priceText: '',
    stopText: '',
    tif: 'DAY',
    ...patch,
  });
  it.each([
    { name: 'LMT with an empty price', t: { priceText: '' }, price: null, stop: null, quantity: 1 },
    { name: 'LMT with a price of 0, which is a price', t: { priceText: '0' }, price: 0, stop: null, quantity: 1 },
    { name: 'STP with a stop of 0', t: { type: 'STOP_MARKET', stopText: '0' }, price: null, stop: 0, quantity: 1 },
    { name: 'LMT with a price', t: { priceText: '10.25', stopText: '9' }, price: 10.25, stop: null, quantity: 1 },
    { name: 'MKT after a price was typed', t: { type: 'MARKET', priceText: '10.25' }, price: null, stop: null, quantity: 1 },
    { name: 'STP sends the stop only', t: { type: 'STOP_MARKET', priceText: '10', stopText: '9.5' }, price: null, stop: 9.5, quantity: 1 },
    { name: 'STP LMT sends both', t: { type: 'STOP_LIMIT', priceText: '10', stopText: '9.5' }, price: 10, stop: 9.5, quantity: 1 },
    { name: 'an empty quantity', t: { quantityText: '' }, price: null, stop: null, quantity: null },
  ])('$name', ({ t, price, stop, quantity }) => {
    const args = orderArgs(ticket(t));
    expect(args).toMatchObject({ symbol: 'AAPL', side: 'BUY', tif: 'DAY', price, stopPrice: stop, quantity });
  });

  it('sends once per press, shows the outcome and empties "Sent" after 2 seconds', async () => {
    vi.useFakeTimers();
    let accept: (v: unknown) => void = () => {};
    const { backend, store } = makeStore(new FakeBackend().answer('place_order', () => new Promise((r) => (accept = r)) as never));
    takeDownAfterTest(mountOrderBar(host, store, { backend }));
    store.set({ brokerConnected: true, l2Symbol: 'msft' });
    expect(host.querySelector('.order-symbol')!.textContent).toBe('MSFT');
    host.querySelector<HTMLButtonElement>('.side-button.sell')!.click();
    const type = host.querySelector<HTMLSelectElement>('.order-type')!;
    type.value = 'STOP_LIMIT';
    type.dispatchEvent(new Event('change'));
    host.querySelector<HTMLInputElement>('.order-price')!.value = '301.5';
    host.querySelector<HTMLInputElement>('.order-stop')!.value = '302';
    const send = host.querySelector<HTMLButtonElement>('.send-button')!;
    const status = host.querySelector<HTMLElement>('.order-status')!;
    send.click();
    send.click();
    expect(visibleText(status)).toBe('Sending...');
    accept({});
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.calls.filter((c) => c.cmd === 'place_order')).toEqual([
      {
        cmd: 'place_order',
        args: { symbol: 'MSFT', side: 'SELL', orderType: 'STOP_LIMIT', quantity: 1, price: 301.5, stopPrice: 302, tif: 'DAY' },
      },
    ]);
    expect(visibleText(status)).toBe('Sent');
    await vi.advanceTimersByTimeAsync(2_000);
    expect(visibleText(status)).toBe('');

    backend.fail('place_order', 'Quantity is required');
    host.querySelector<HTMLInputElement>('.order-qty')!.value = '';
    send.click();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(visibleText(status)).toBe('Error: Quantity is required');
    expect(backend.calls.at(-1)!.args.quantity).toBeNull();
  });

  it.each([
    { name: 'a negative limit', t: { priceText: '-0.0487', side: 'SELL' as const }, refused: 'Limit price must be above 0: SELL AAPL at -0.0487' },
    { name: 'a negative stop', t: { type: 'STOP_MARKET', stopText: '-1' }, refused: 'Stop price must be above 0: BUY AAPL at -1' },
    { name: 'a negative limit of a stop limit', t: { type: 'STOP_LIMIT', priceText: '-2', stopText: '1' }, refused: 'Limit price must be above 0: BUY AAPL at -2' },
    { name: 'a negative price the market type hides', t: { type: 'MARKET', priceText: '-5' }, refused: null },
    { name: 'a limit of 0', t: { priceText: '0' }, refused: 'Limit price must be above 0: BUY AAPL at 0' },
    { name: 'a limit of 0.00', t: { priceText: '0.00' }, refused: 'Limit price must be above 0: BUY AAPL at 0' },
    { name: 'a stop of 0', t: { type: 'STOP_MARKET', stopText: '0' }, refused: 'Stop price must be above 0: BUY AAPL at 0' },
    { name: 'a limit of 0 of a stop limit', t: { type: 'STOP_LIMIT', priceText: '0', stopText: '1' }, refused: 'Limit price must be above 0: BUY AAPL at 0' },
    { name: 'an empty limit, which the backend refuses', t: { priceText: '' }, refused: null },
    { name: 'a sub-penny limit', t: { priceText: '0.0012' }, refused: null },
  ])('judges $name', ({ t, refused }) => {
    expect(ticketRefusal(orderArgs(ticket(t)))).toBe(refused);
  });

  it.each([
    { typed: '-0.0487', shown: 'Error: Limit price must be above 0: BUY PENNY at -0.0487' },
    { typed: '0', shown: 'Error: Limit price must be above 0: BUY PENNY at 0' },
  ])('sends no order at a limit of $typed, and says why', async ({ typed, shown }) => {
    const { backend, store } = makeStore(new FakeBackend().answer('place_order', () => ({})));
    takeDownAfterTest(mountOrderBar(host, store, { backend }));
    store.set({ brokerConnected: true, l2Symbol: 'penny' });
    host.querySelector<HTMLInputElement>('.order-price')!.value = typed;
    const send = host.querySelector<HTMLButtonElement>('.send-button')!;
    send.click();
    await settle();
    expect(backend.commands()).not.toContain('place_order');
    expect(visibleText(host.querySelector('.order-status')!)).toBe(shown);
    expect(send.disabled).toBe(false);
  });

  it('is hidden while disconnected and sends nothing without a symbol', () => {
    const { backend, store } = makeStore();
    takeDownAfterTest(mountOrderBar(host, store, { backend }));
    expect(host.querySelector<HTMLElement>('.order-bar')!.hidden).toBe(true);
    expect(host.querySelector('.order-symbol')!.textContent).toBe('—');
    store.set({ brokerConnected: true });
    host.querySelector<HTMLButtonElement>('.send-button')!.click();
    expect(backend.commands()).not.toContain('place_order');
  });
});
