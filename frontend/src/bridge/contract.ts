// What the page and the backend say to each other: every command the page calls, with its argument object and
// its answer, and every event with its payload. The records keep the backend's JSON keys; the backend writes every
// key of a record, an absent value as null.
import { invoke, listen, type Unlisten } from './bridge';

// ---- Records of the trading snapshot ----

export interface Account {
  id: string;
  accountCode: string | null;
  paperMoney: boolean | null;
  cashType: string | null;
  tradeAssetTypes: string[] | null;
  currency: string | null;
}

export interface AccountMetrics {
  availableFunds: number | null;
  openPl: number | null;
  equity: number | null;
  initialMargin: number | null;
  maintenanceMargin: number | null;
  netLiquidation: number | null;
  cashWithoutLoan: number | null;
  stockBuyingPower: number | null;
  settledFunds: number | null;
  dayClosedPl: number | null;
  dayNetPl: number | null;
  dayOpenPl: number | null;
}

export interface OrderLeg {
  instrument?: string | null;
  positionEffect?: string | null;
  price?: number | null;
  legRatio?: number | null;
  quantity?: number | null;
  filledQuantity?: number | null;
  remainingQuantity?: number | null;
  averagePrice?: number | null;
}

// Optional keys: the day's logged orders and the page's own fixtures may carry fewer than the backend writes.
export interface Order {
  account?: string | null;
  orderId?: string | null;
  orderCode?: string | null;
  version?: number | null;
  clientOrderId?: string | null;
  actionCode?: string | null;
  legCount?: number | null;
  type?: string | null;
  instrument?: string | null;
  status?: string | null;
  finalStatus?: boolean | null;
  side?: string | null;
  tif?: string | null;
  legs?: OrderLeg[] | null;
  issueTime?: string | null;
  transactionTime?: string | null;
  orderChainId?: string | null;
  quantity?: number | null;
  limitPrice?: number | null;
  averagePrice?: number | null;
  filledQuantity?: number | null;
  remainingQuantity?: number | null;
  rejectReason?: string | null;
  timeInForce?: string | null;
}

export interface PositionKey {
  instrumentId: string | null;
  positionCode: string | null;
}

export interface Position {
  uid?: string | null;
  accountId?: string | null;
  positionKey?: PositionKey | null;
  quantity?: number | null;
  cost?: number | null;
  costBasis?: number | null;
  openCost?: number | null;
  marginRate?: number | null;
  time?: number | null;
  modifiedTime?: number | null;
  userLogin?: string | null;
  takeProfit?: unknown;
  stopLoss?: unknown;
  symbol?: string | null;
}

export interface Instrument {
  id?: string | null;
  symbol?: string | null;
  description?: string | null;
  type?: string | null;
  subtype?: string | null;
  currency?: string | null;
  currencyPrecision?: number | null;
  precision?: number | null;
  pipsSize?: number | null;
  quantityIncrement?: number | null;
  quantityPrecision?: number | null;
  priceIncrement?: number | null;
  lotSize?: number | null;
  multiplier?: number | null;
  open?: boolean | null;
  tradingHours?: string | null;
  additionalFields?: Record<string, string> | null;
}

export interface PriceQuote {
  symbol: string;
  bid: number | null;
  ask: number | null;
  last: number | null;
  timestamp: number | null;
  volume: number | null;
}

export type ShortLocateStatus = 'PENDING' | 'QUOTED' | 'ACCEPTED' | 'DECLINED' | 'EXPIRED' | 'FAILED';

export interface ShortLocateQuote {
  availableQuantity: number;
  ratePerShare: number;
  totalCost: number;
  expiresAt: string;
}

export interface ShortLocateRequest {
  id: string;
  symbol: string;
  requestedQuantity: number;
  destination: string;
  status: ShortLocateStatus;
  quote: ShortLocateQuote | null;
  createdAt: string;
}

// The snapshot as "state-update" and get_trading_state carry it.
export interface AppState {
  current_account: Account | null;
  accounts: Account[];
  metrics: AccountMetrics | null;
  positions: Position[];
  orders: Order[];
  instruments: Instrument[];
  prices: Record<string, PriceQuote>;
  connected: boolean;
  status: string;
  short_locate_requests: ShortLocateRequest[];
}

// ---- Settings records ----

export interface HotkeyBinding {
  key: string;
  action: string;
  quantity?: number | null;
  price_offset?: number | null;
}

export interface ConfigPayload {
  broker_type: string;
  base_url: string;
  username: string;
  password: string;
  gateway_address: string;
  client_id: number | null;
  account_id: string;
  allow_live: boolean;
  theme: string | null;
  auto_connect_broker: boolean;
  debug_log_file: string;
}

export interface L2SettingsPayload {
  remote: string;
  api_key: string;
  protocol: string;
  quic_url: string;
  tunnel_quic_url: string;
  tunnel_ibkr_host: string;
  broker_tunnel: boolean;
  luld_enabled: boolean;
  depth: number;
  market_data_source: string;
}

export interface UiSettingsPayload {
  splash_timeout_secs: number;
  theme: string | null;
  auto_connect_broker: boolean;
}

export interface OrderSettingsPayload {
  default_order_type: string;
  default_quantity: number;
  default_tif: string;
  default_price_offset: number;
  close_order_type: string;
  close_price_offset: number;
}

// ---- Market-data payloads ----

// [exchange code, size]
export type ExchangeSize = [string, number];

export interface AggregatedLevel {
  price: number;
  total_size: number;
  exchanges: ExchangeSize[];
}

export interface DepthUpdatePayload {
  bids: AggregatedLevel[];
  asks: AggregatedLevel[];
  spread: number | null;
  best_bid: number | null;
  best_ask: number | null;
  update_count: number;
  pressure: number;
  pressure_z: number | null;
  cum100: number;
  cum20: number;
  cum5: number;
  upticks: number;
  downticks: number;
  total_volume: number;
  vwap: number;
}

export interface TradeUpdatePayload {
  time: string;
  price: number;
  size: number;
  exchange: string;
}

export interface CompanyInfoData {
  long_name: string | null;
  industry: string | null;
  category: string | null;
}

// ---- Commands ----

type NoArgs = Record<string, never>;

export interface Commands {
  connect_broker: { args: NoArgs; answer: null };
  disconnect_broker: { args: NoArgs; answer: null };
  switch_account: { args: { accountId: string }; answer: null };
  refresh: { args: NoArgs; answer: null };
  // `connecting`: a connect_broker runs; a connect_broker called now waits for it and answers its outcome.
  get_trading_state: {
    args: NoArgs;
    answer: { account: string | null; connected: boolean; connecting?: boolean; state: AppState | null };
  };
  get_session_orders: { args: NoArgs; answer: Order[] };
  place_order: {
    args: {
      symbol: string;
      side: string;
      orderType: string;
      quantity: number | null;
      price?: number | null;
      stopPrice?: number | null;
      tif: string;
    };
    answer: unknown;
  };
  cancel_order: { args: { orderChainId: string }; answer: null };
  close_symbol_position: { args: { symbol: string; fraction: number; price?: number | null }; answer: unknown };
  search_symbol: {
    args: { query: string };
    answer: { symbol?: string | null; description?: string | null; borrow_status?: string | null };
  };
  request_short_locate: { args: { symbol: string; quantity: number; destination: string }; answer: unknown };
  accept_short_locate: { args: { locateId: string }; answer: unknown };
  decline_short_locate: { args: { locateId: string }; answer: unknown };
  get_short_locate_destinations: { args: NoArgs; answer: string[] };
  get_short_locate_requests: { args: NoArgs; answer: ShortLocateRequest[] };
  get_hotkeys: { args: NoArgs; answer: HotkeyBinding[] };
  diag_log: { args: { msg: string }; answer: null };
  get_version: { args: NoArgs; answer: string };
  toggle_debug: { args: NoArgs; answer: { enabled: boolean; log_file: string } };
  open_detached_panel: { args: { alwaysOnTop: boolean }; answer: null };
  close_detached_panel: { args: NoArgs; answer: null };
  open_locator_panel: { args: { alwaysOnTop: boolean }; answer: null };
  close_locator_panel: { args: NoArgs; answer: null };
  close_window: { args: NoArgs; answer: null };
  get_config: { args: NoArgs; answer: ConfigPayload };
  save_config: { args: { config: ConfigPayload }; answer: null };
  get_l2_settings: { args: NoArgs; answer: L2SettingsPayload };
  save_l2_settings: {
    args: {
      remote: string;
      apiKey: string;
      protocol: string;
      quicUrl: string;
      tunnelQuicUrl: string;
      tunnelIbkrHost: string;
      brokerTunnel: boolean;
      luldEnabled: boolean;
      marketDataSource: string;
    };
    answer: null;
  };
  get_ui_settings: { args: NoArgs; answer: UiSettingsPayload };
  get_order_settings: { args: NoArgs; answer: OrderSettingsPayload };
  save_order_settings: { args: { settings: OrderSettingsPayload }; answer: null };
  save_hotkeys: { args: { hotkeys: HotkeyBinding[] }; answer: null };
  connect_symbol: { args: { symbol: string }; answer: null };
  connect_l1: { args: { symbol: string }; answer: null };
  set_l2_depth: { args: { depth: number }; answer: null };
  toggle_depth_on: { args: NoArgs; answer: null };
  toggle_depth_off: { args: NoArgs; answer: null };
  // The running level-2 session's last "l2-connection-status", for a page that starts after it; null before any.
  get_l2_status: { args: NoArgs; answer: Events['l2-connection-status'] | null };
}

export type CommandName = keyof Commands;

// Listed by a value so that the compiler holds this list and the interface above to the same names.
const pageCommands: { [K in CommandName]: true } = {
  connect_broker: true,
  disconnect_broker: true,
  switch_account: true,
  refresh: true,
  get_trading_state: true,
  get_session_orders: true,
  place_order: true,
  cancel_order: true,
  close_symbol_position: true,
  search_symbol: true,
  request_short_locate: true,
  accept_short_locate: true,
  decline_short_locate: true,
  get_short_locate_destinations: true,
  get_short_locate_requests: true,
  get_hotkeys: true,
  diag_log: true,
  get_version: true,
  toggle_debug: true,
  open_detached_panel: true,
  close_detached_panel: true,
  open_locator_panel: true,
  close_locator_panel: true,
  close_window: true,
  get_config: true,
  save_config: true,
  get_l2_settings: true,
  save_l2_settings: true,
  get_ui_settings: true,
  get_order_settings: true,
  save_order_settings: true,
  save_hotkeys: true,
  connect_symbol: true,
  connect_l1: true,
  set_l2_depth: true,
  toggle_depth_on: true,
  toggle_depth_off: true,
  get_l2_status: true,
};

export const PAGE_COMMANDS = Object.keys(pageCommands) as CommandName[];

// Commands of the backend's table that the page has no use for.
export const COMMANDS_THE_PAGE_NEVER_CALLS = [
  'close_position',
  'subscribe_quotes',
  'connect_l2',
  'disconnect_l2',
  'save_theme',
] as const;

type ArgsOf<K extends CommandName> = Commands[K]['args'] extends NoArgs ? [] : [Commands[K]['args']];

// Resolves with the command's answer; rejects with the backend's error text.
export function call<K extends CommandName>(cmd: K, ...args: ArgsOf<K>): Promise<Commands[K]['answer']> {
  return invoke<Commands[K]['answer']>(cmd, (args[0] ?? {}) as Record<string, unknown>);
}

// ---- Events ----

export interface Events {
  'connection-status': { connected: boolean; account: string | null; status: string };
  'state-update': { state: AppState };
  // `connecting`: the session before has gone and this one's source is starting.
  'l2-connection-status': {
    connected: boolean;
    symbol: string | null;
    protocol: string | null;
    level?: string | null;
    connecting?: boolean;
  };
  'depth-toggle': { level?: string | null };
  'depth-update': DepthUpdatePayload;
  'trade-update': TradeUpdatePayload;
  'trades-batch': TradeUpdatePayload[];
  'company-info': CompanyInfoData;
  'depth-status': string;
  'luld-update': { symbol: string | null; limit_up: number | null; limit_down: number | null; indicator: string | null };
  'short-locate-update': ShortLocateRequest;
  'short-locate-destinations': string[];
  'detached-panel-closed': null;
  'locator-panel-closed': null;
}

export type EventName = keyof Events;

// Subscribes to a backend event whatever window it is addressed to.
export function on<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Unlisten {
  return listen<Events[E]>(event, (payload) => handler(payload));
}

// The two things a store needs of the backend, so that tests can stand in for the shell.
export interface Backend {
  call: typeof call;
  on: typeof on;
}

export const shellBackend: Backend = { call, on };
