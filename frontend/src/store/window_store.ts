// One per page: the fields every view of the window renders from, filled by the backend's events and by the
// answers of the commands the views call. Depth and trades arrive far faster than a screen can show them, so
// they are applied once per display frame: the newest book wins, trades are collected and put on top at once.
import { errorText } from '../bridge/bridge';
import {
  type Backend,
  type Commands,
  type DepthUpdatePayload,
  type EventName,
  type Events,
  type Order,
  shellBackend,
  type TradeUpdatePayload,
} from '../bridge/contract';
import { Lifetime, type Stop } from '../dom/lifetime';
import * as effects from './event_effects';
import { animationFrames, type FrameClock } from './frame_clock';
import { type MergeSource, mergeOrders } from './orders';
import { Fields, type Unwatch } from './reactive';
import { pageStorage, STORAGE_KEYS, type TextStorage, writeFlag, writeLastSymbol } from './stored_settings';
import { classifyTrade, flushTrades, type TradeRow } from './trades';
import { initialWindowState, type WindowState } from './window_state';

// What a page that starts finds of the broker connection: up, being connected by a connect it now waits for,
// or neither.
export type RunningConnection = 'connected' | 'connecting' | 'disconnected';

export interface WindowStoreOptions {
  backend?: Backend;
  frames?: FrameClock;
  storage?: TextStorage;
  // The main window writes what it receives to the page's console.
  diagnostics?: boolean;
}

export class WindowStore {
  readonly fields: Fields<WindowState>;
  private readonly backend: Backend;
  private readonly frames: FrameClock;
  private readonly storage: TextStorage | undefined;
  private readonly diagnostics: boolean;

  private pendingDepth: DepthUpdatePayload | null = null;
  private depthFrame: number | null = null;
  private tradeBuffer: TradeRow[] = [];
  private tradeFrame: number | null = null;
  private listening = false;
  // How many words of each kind have arrived: an answer asked for before the latest one is older than it.
  private readonly heard = { connection: 0, snapshot: 0, l2: 0 };
  // The event subscriptions and the timed clears: the store's page ends them when it goes.
  private readonly life = new Lifetime();
  private orders = new Map<string, Order>();
  private readonly ordersWatchers = new Set<() => void>();

  constructor(options: WindowStoreOptions = {}) {
    this.backend = options.backend ?? shellBackend;
    this.frames = options.frames ?? animationFrames;
    this.storage = 'storage' in options ? options.storage : pageStorage();
    this.diagnostics = options.diagnostics ?? false;
    this.fields = new Fields(initialWindowState(this.storage));
  }

  get state(): Readonly<WindowState> {
    return this.fields.current;
  }

  set(patch: Partial<WindowState>): void {
    this.fields.set(patch);
  }

  watch(keys: readonly (keyof WindowState)[], fn: () => void): Unwatch {
    return this.fields.watch(keys, fn);
  }

  // ---- Session orders: every order the window has seen, by key ----

  get sessionOrders(): ReadonlyMap<string, Order> {
    return this.orders;
  }

  mergeOrders(orders: readonly Order[] | null | undefined, source: MergeSource = {}): void {
    if (!Array.isArray(orders) || orders.length === 0) return;
    this.orders = mergeOrders(this.orders, orders, source);
    this.notifyOrders();
  }

  watchSessionOrders(fn: () => void): Unwatch {
    this.ordersWatchers.add(fn);
    fn();
    return () => {
      this.ordersWatchers.delete(fn);
    };
  }

  private emptySessionOrders(): void {
    if (this.orders.size === 0) return;
    this.orders = new Map();
    this.notifyOrders();
  }

  private notifyOrders(): void {
    for (const fn of [...this.ordersWatchers]) {
      try {
        fn();
      } catch (error) {
        console.error('[store] a view failed to update:', error);
      }
    }
  }

  // A change the store makes after a while (a notice cleared), stopped with the store.
  later(fn: () => void, ms: number): Stop {
    return this.life.timeout(fn, ms);
  }

  // Its page is taken down: no event, frame or timed clear reaches the store any more.
  dispose(): void {
    this.life.end();
    this.cancelPendingFrames();
  }

  // ---- Display toggles ----

  toggleExchanges(): void {
    const on = !this.state.showExchanges;
    this.set({ showExchanges: on });
    writeFlag(this.storage, STORAGE_KEYS.showExchanges, on);
  }

  togglePriceColors(): void {
    const on = !this.state.showPriceColors;
    this.set({ showPriceColors: on });
    writeFlag(this.storage, STORAGE_KEYS.showPriceColors, on);
  }

  // ---- Commands whose outcome the store shows ----

  // Success shows through the "connection-status" event, not through the answer.
  async connectBroker(): Promise<boolean> {
    this.set({ brokerStatus: 'Connecting...' });
    try {
      await this.backend.call('connect_broker');
    } catch (error) {
      this.set({ brokerStatus: `Error: ${errorText(error)}` });
      return false;
    }
    this.fetchShortLocateState();
    return true;
  }

  // Its outcome arrives as "connection-status"; a failure has nothing to show beyond the console.
  disconnectBroker(): void {
    this.backend.call('disconnect_broker').catch((error) => console.error('disconnect_broker failed:', error));
  }

  // ---- What a page that starts late has missed ----
  // A page that loads while the backend runs a broker connection or a level-2 session (a reload, a web process
  // that ended, another window) heard none of the events that told the open pages, and asks. A word that
  // arrives while it asks is newer than the answer, which then gives way.

  // The connection as it is, for the main window's store; null: not known, the question failed. While a connect
  // runs (a reload during a slow login) the page shows it connecting and waits for its outcome: its own
  // connect_broker joins the running one, where a second login would end the first.
  async adoptRunningConnection(): Promise<RunningConnection | null> {
    const seen = this.heard.connection;
    const seenSnapshot = this.heard.snapshot;
    let answer: Commands['get_trading_state']['answer'];
    let brokerType: string | null = null;
    try {
      const [trading, config] = await Promise.all([
        this.backend.call('get_trading_state'),
        // The backend's status text names the broker of the configuration.
        this.backend.call('get_config').catch(() => null),
      ]);
      answer = trading;
      brokerType = config?.broker_type ?? null;
    } catch (error) {
      console.error('get_trading_state failed:', error);
      return this.heard.connection !== seen ? this.connectionShown() : null;
    }
    if (this.heard.connection !== seen) return this.connectionShown();
    if (answer?.connected !== true) {
      if (answer?.connecting !== true) return 'disconnected';
      void this.connectBroker();
      return 'connecting';
    }
    const status = { connected: true, account: answer.account ?? null, status: effects.connectedStatus(brokerType) };
    this.apply(effects.connectionStatus(this.state, status, { tracksOrders: true }));
    if (answer.state && this.heard.snapshot === seenSnapshot) {
      this.apply(effects.stateUpdate(this.state, { state: answer.state }));
    }
    return 'connected';
  }

  private connectionShown(): RunningConnection {
    return this.state.brokerConnected ? 'connected' : 'disconnected';
  }

  // The level-2 session as it is: its symbol, source and status; its book and tape from their next update on.
  async adoptRunningL2Session(): Promise<void> {
    const seen = this.heard.l2;
    let word: Commands['get_l2_status']['answer'];
    try {
      word = await this.backend.call('get_l2_status');
    } catch (error) {
      console.error('get_l2_status failed:', error);
      return;
    }
    if (this.heard.l2 !== seen || !word || typeof word !== 'object') return;
    this.apply(effects.l2ConnectionStatus(this.state, word));
  }

  // The symbol box: a symbol entered, and the answer of its connect.
  pickSymbol(symbol: string): void {
    this.apply(effects.symbolPicked(this.state, symbol));
  }
  settlePick(symbol: string): void {
    this.apply(effects.pickSettled(this.state, symbol));
  }

  fetchShortLocateState(): void {
    const diag = (msg: string) => {
      this.backend.call('diag_log', { msg }).catch(() => {});
    };
    diag('fetchShortLocateState() called');
    this.backend.call('get_short_locate_destinations').then(
      (list) => {
        diag(`get_short_locate_destinations resolved: ${JSON.stringify(list)}`);
        if (Array.isArray(list) && list.length > 0) this.set({ shortLocateDestinations: list });
      },
      (error) => diag(`get_short_locate_destinations REJECTED: ${errorText(error)}`),
    );
    this.backend.call('get_short_locate_requests').then(
      (list) => {
        diag(`get_short_locate_requests resolved: ${Array.isArray(list) ? list.length : 0} items`);
        if (Array.isArray(list) && list.length > 0) this.set({ shortLocateRequests: list });
      },
      (error) => diag(`get_short_locate_requests REJECTED: ${errorText(error)}`),
    );
  }

  // ---- Frames ----

  cancelPendingFrames(): void {
    if (this.depthFrame !== null) this.frames.cancel(this.depthFrame);
    this.depthFrame = null;
    this.pendingDepth = null;
    if (this.tradeFrame !== null) this.frames.cancel(this.tradeFrame);
    this.tradeFrame = null;
    this.tradeBuffer = [];
  }

  private receiveDepth(payload: DepthUpdatePayload): void {
    // Of the session before the symbol just entered.
    if (this.state.pickedSymbol !== null) return;
    this.pendingDepth = payload;
    if (this.depthFrame === null) this.depthFrame = this.frames.request(() => this._flushDepth());
  }

  _flushDepth(): void {
    this.depthFrame = null;
    const depth = this.pendingDepth;
    this.pendingDepth = null;
    if (depth) this.set({ depthData: depth });
  }

  _classifyTrade(trade: TradeUpdatePayload): TradeRow {
    return classifyTrade(this.state.depthData, trade);
  }

  _scheduleTrades(): void {
    if (this.tradeFrame === null) this.tradeFrame = this.frames.request(() => this._flushTrades());
  }

  _flushTrades(): void {
    this.tradeFrame = null;
    const arrived = this.tradeBuffer;
    this.tradeBuffer = [];
    if (arrived.length > 0) this.set({ trades: flushTrades(this.state.trades, arrived) });
  }

  private receiveTrades(trades: readonly TradeUpdatePayload[]): void {
    if (this.state.pickedSymbol !== null) return;
    for (const trade of trades) this.tradeBuffer.push(this._classifyTrade(trade));
    this._scheduleTrades();
  }

  // ---- Events ----

  private apply(effect: effects.Effect): void {
    if (effect.cancelFrames) this.cancelPendingFrames();
    // Before the patch: the snapshot it carries brings the new account's orders into the emptied list.
    if (effect.emptySessionOrders) this.emptySessionOrders();
    this.set(effect.patch);
    if (effect.lastSymbol) writeLastSymbol(this.storage, effect.lastSymbol);
    if (effect.fetchShortLocates) this.fetchShortLocateState();
  }

  private follow<E extends EventName>(event: E, handler: (payload: Events[E]) => void): void {
    this.life.own(this.backend.on(event, handler));
  }

  private followConnection(tracksOrders: boolean): void {
    this.follow('connection-status', (payload) => {
      this.heard.connection += 1;
      if (this.diagnostics) {
        const { brokerConnected, brokerAccount } = this.state;
        console.log('[DIAG] connection-status:', payload, 'wasConnected:', brokerConnected, 'prevAccount:', brokerAccount);
      }
      const status = payload ?? { connected: false, account: null, status: '' };
      this.apply(effects.connectionStatus(this.state, status, { tracksOrders }));
    });
    this.follow('short-locate-update', (request) => {
      if (!request || typeof request !== 'object') return;
      if (this.diagnostics) console.log('[DIAG] short-locate-update:', request.id, request.symbol, request.status);
      this.apply(effects.shortLocateUpdate(this.state, request));
      if (this.diagnostics) console.log('[DIAG] shortLocateRequests now:', this.state.shortLocateRequests.length);
    });
    this.follow('short-locate-destinations', (list) => {
      if (this.diagnostics) console.log('[DIAG] short-locate-destinations event:', list);
      this.apply(effects.shortLocateDestinations(list));
    });
  }

  // The main window and the Positions & Orders panel. The panel counts on receiving the events the backend
  // addresses to "main" as well.
  initListeners(): void {
    if (this.listening) return;
    this.listening = true;
    this.followConnection(true);
    this.follow('state-update', (payload) => {
      this.heard.snapshot += 1;
      if (payload && typeof payload === 'object') this.apply(effects.stateUpdate(this.state, payload));
    });
    this.follow('l2-connection-status', (payload) => {
      this.heard.l2 += 1;
      if (payload && typeof payload === 'object') this.apply(effects.l2ConnectionStatus(this.state, payload));
    });
    this.follow('depth-toggle', (payload) => {
      this.heard.l2 += 1;
      this.apply(effects.depthToggle(this.state, payload ?? {}));
    });
    this.follow('depth-update', (payload) => {
      if (payload && typeof payload === 'object') this.receiveDepth(payload);
    });
    this.follow('trade-update', (trade) => {
      if (trade && typeof trade === 'object') this.receiveTrades([trade]);
    });
    this.follow('trades-batch', (trades) => {
      if (Array.isArray(trades)) this.receiveTrades(trades);
    });
    this.follow('company-info', (payload) => {
      if (this.state.pickedSymbol === null) this.apply(effects.companyInfo(payload));
    });
    this.follow('depth-status', (text) => this.apply(effects.depthStatus(typeof text === 'string' ? text : '')));
    this.follow('luld-update', (payload) => {
      if (payload && typeof payload === 'object') this.apply(effects.luldUpdate(this.state, payload));
    });
  }

  // The Short Locates panel follows the connection and the locates only.
  initLocatorListeners(): void {
    if (this.listening) return;
    this.listening = true;
    this.followConnection(false);
  }
}
