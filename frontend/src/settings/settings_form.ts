// What the settings dialog edits, how it loads it and how each tab saves it. The form is plain data: the
// dialog renders it and writes the user's edits into it, and nothing here touches the page.
//
// The broker settings are saved with the theme get_config answered: the backend's save_config takes the theme
// from the same object and clears it when the key is missing, so a save without it would erase the theme the
// user chose elsewhere.
import { errorText } from '../bridge/bridge';
import type { Backend, ConfigPayload, HotkeyBinding, OrderSettingsPayload } from '../bridge/contract';
import { DEFAULT_APP_KEYS } from '../hotkeys/bindings';
import { normalizeKey } from '../hotkeys/key_combos';
import { readShowL2Stats, STORAGE_KEYS, type TextStorage, writeFlag } from '../store/stored_settings';
import type { WindowStore } from '../store/window_store';

export type SettingsTab = 'broker' | 'orders' | 'app_keys' | 'trade_keys' | 'debug';

export const APP_ACTION_CHOICES: readonly [string, string][] = [
  ['connect', 'Connect broker'],
  ['disconnect', 'Disconnect broker'],
  ['toggle_orders', 'Toggle positions/orders'],
  ['toggle_locates', 'Toggle Short Locates'],
  ['toggle_detached', 'Detached Pos/Orders'],
  ['toggle_compact', 'Cycle Layout'],
  ['toggle_aot', 'Always On Top'],
  ['toggle_depth', 'Toggle Depth (L1/L2)'],
  ['refresh', 'Refresh'],
  ['help', 'Show hotkeys'],
  ['config', 'Settings'],
  ['close', 'Close window'],
];

export const TRADE_ACTION_CHOICES: readonly [string, string][] = [
  ['limit_buy', 'Limit Buy'],
  ['limit_sell', 'Limit Sell'],
  ['market_buy', 'Market Buy'],
  ['market_sell', 'Market Sell'],
  ['close_position', 'Close Position'],
  ['close_half', 'Close Half'],
];

const APP_CHOICE = new Set(APP_ACTION_CHOICES.map(([value]) => value));
const TRADE_CHOICE = new Set(TRADE_ACTION_CHOICES.map(([value]) => value));

export interface KeyRow {
  key: string;
  action: string;
  quantity: number | null;
  price_offset: number | null;
}

export interface BrokerForm {
  broker_type: string;
  base_url: string;
  username: string;
  password: string;
  gateway_address: string;
  client_id: number | null;
  account_id: string;
  allow_live: boolean;
  auto_connect_broker: boolean;
  debug_log_file: string;
}

export interface MarketDataForm {
  market_data_source: string;
  protocol: string;
  remote: string;
  api_key: string;
  quic_url: string;
  tunnel_quic_url: string;
  tunnel_ibkr_host: string;
  broker_tunnel: boolean;
  luld_enabled: boolean;
  l2_stats: boolean;
}

export interface SettingsFormState {
  broker: BrokerForm;
  marketData: MarketDataForm;
  orders: OrderSettingsPayload;
  appRows: KeyRow[];
  tradeRows: KeyRow[];
  tab: SettingsTab;
  showPassword: boolean;
  showApiKey: boolean;
  saving: boolean;
  message: string;
}

export function initialSettingsForm(storage?: TextStorage): SettingsFormState {
  return {
    broker: {
      broker_type: 'dxtrade',
      base_url: '',
      username: '',
      password: '',
      gateway_address: '',
      client_id: null,
      account_id: '',
      allow_live: false,
      auto_connect_broker: false,
      debug_log_file: '',
    },
    marketData: {
      market_data_source: 'ibkr',
      protocol: 'quic',
      remote: '',
      api_key: '',
      quic_url: '',
      tunnel_quic_url: '',
      tunnel_ibkr_host: '',
      broker_tunnel: false,
      luld_enabled: false,
      l2_stats: readShowL2Stats(storage),
    },
    orders: {
      default_order_type: 'limit',
      default_quantity: 1,
      default_tif: 'DAY',
      default_price_offset: 0,
      close_order_type: 'limit',
      close_price_offset: 0,
    },
    appRows: [],
    tradeRows: [],
    tab: 'broker',
    showPassword: false,
    showApiKey: false,
    saving: false,
    message: '',
  };
}

const text = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);
const flag = (value: unknown): boolean => value === true;
const numberOrNull = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) ? value : null;

const toRow = (b: HotkeyBinding): KeyRow => ({
  key: b.key,
  action: b.action,
  quantity: numberOrNull(b.quantity),
  price_offset: numberOrNull(b.price_offset),
});

// The rows say what each key does. A key fires the last binding configured for it, so an earlier one is left
// out, and a default is listed only while no configured binding holds its key: a default row beside a trading
// binding on the same key would name an action the key no longer has, and the next save would write it back.
// The application rows list the configured ones first; a default shows only while its action has no row either.
export function hotkeyRows(configured: readonly HotkeyBinding[]): { appRows: KeyRow[]; tradeRows: KeyRow[] } {
  const byKey = new Map<string, HotkeyBinding>();
  for (const b of configured) {
    if (!b || typeof b.key !== 'string' || typeof b.action !== 'string') continue;
    const key = normalizeKey(b.key);
    byKey.delete(key);
    byKey.set(key, b);
  }
  const live = [...byKey.values()];
  const appRows = live.filter((b) => APP_CHOICE.has(b.action)).map(toRow);
  const bound = new Set(appRows.map((r) => r.action));
  for (const d of DEFAULT_APP_KEYS) {
    if (APP_CHOICE.has(d.action) && !bound.has(d.action) && !byKey.has(d.key)) appRows.push(toRow(d));
  }
  const tradeRows = live.filter((b) => TRADE_CHOICE.has(b.action)).map(toRow);
  return { appRows, tradeRows };
}

// What a hotkey save sends: both lists, blank keys dropped, keys in the form the key handler looks up.
export function hotkeysToSave(appRows: readonly KeyRow[], tradeRows: readonly KeyRow[]): HotkeyBinding[] {
  return [...appRows, ...tradeRows]
    .filter((row) => row.key.trim() !== '')
    .map((row) => ({ ...row, key: normalizeKey(row.key.trim()) }));
}

export interface SettingsFormDeps {
  backend: Backend;
  store: WindowStore;
  storage: TextStorage | undefined;
  reloadBindings(): Promise<void>;
  // Called after every change of the state, so the dialog can show it; `fields` when the fields' values or
  // the tab changed, not only the save status.
  changed(fields: boolean): void;
  schedule?: (fn: () => void, ms: number) => void;
}

export class SettingsForm {
  readonly state: SettingsFormState;
  private theme: string | null | undefined;
  private ordersLoaded = false;
  private hotkeysLoaded = false;
  private messageSerial = 0;

  constructor(private readonly deps: SettingsFormDeps) {
    this.state = initialSettingsForm(deps.storage);
  }

  // The broker and market-data groups, once when the main view starts. A failed read leaves its group as is.
  async load(): Promise<void> {
    const { backend } = this.deps;
    try {
      this.takeConfig(await backend.call('get_config'));
    } catch {
      // The defaults stay.
    }
    try {
      const l2 = await backend.call('get_l2_settings');
      const md = this.state.marketData;
      md.market_data_source = text(l2?.market_data_source, 'ibkr');
      md.protocol = text(l2?.protocol, 'quic');
      md.remote = text(l2?.remote);
      md.api_key = text(l2?.api_key);
      md.quic_url = text(l2?.quic_url);
      md.tunnel_quic_url = text(l2?.tunnel_quic_url);
      md.tunnel_ibkr_host = text(l2?.tunnel_ibkr_host);
      md.broker_tunnel = flag(l2?.broker_tunnel);
      md.luld_enabled = flag(l2?.luld_enabled);
    } catch {
      // The defaults stay.
    }
    this.deps.changed(true);
  }

  private takeConfig(config: ConfigPayload): void {
    const b = this.state.broker;
    b.broker_type = text(config?.broker_type, 'dxtrade');
    b.base_url = text(config?.base_url);
    b.username = text(config?.username);
    b.password = text(config?.password);
    b.gateway_address = text(config?.gateway_address);
    b.client_id = numberOrNull(config?.client_id);
    b.account_id = text(config?.account_id);
    b.allow_live = flag(config?.allow_live);
    b.auto_connect_broker = flag(config?.auto_connect_broker);
    b.debug_log_file = text(config?.debug_log_file, './orvane2-debug.log');
    this.theme = typeof config?.theme === 'string' ? config.theme : null;
  }

  async selectTab(tab: SettingsTab): Promise<void> {
    this.state.tab = tab;
    this.deps.changed(true);
    const { backend } = this.deps;
    if (tab === 'orders' && !this.ordersLoaded) {
      try {
        const o = await backend.call('get_order_settings');
        Object.assign(this.state.orders, {
          default_order_type: text(o?.default_order_type, 'limit'),
          default_quantity: numberOrNull(o?.default_quantity) ?? 1,
          default_tif: text(o?.default_tif, 'DAY'),
          default_price_offset: numberOrNull(o?.default_price_offset) ?? 0,
          close_order_type: text(o?.close_order_type, 'limit'),
          close_price_offset: numberOrNull(o?.close_price_offset) ?? 0,
        });
        this.ordersLoaded = true;
      } catch {
        return;
      }
      this.deps.changed(true);
    }
    if ((tab === 'app_keys' || tab === 'trade_keys') && !this.hotkeysLoaded) {
      try {
        const configured = await backend.call('get_hotkeys');
        Object.assign(this.state, hotkeyRows(Array.isArray(configured) ? configured : []));
        this.hotkeysLoaded = true;
      } catch {
        return;
      }
      this.deps.changed(true);
    }
  }

  private async configToSave(): Promise<ConfigPayload> {
    // Never loaded (get_config failed at start): read the theme now rather than erase it.
    if (this.theme === undefined) {
      const current = await this.deps.backend.call('get_config');
      this.theme = typeof current?.theme === 'string' ? current.theme : null;
    }
    return { ...this.state.broker, theme: this.theme };
  }

  private async saveBroker(): Promise<void> {
    const { backend, store, storage } = this.deps;
    await backend.call('save_config', { config: await this.configToSave() });
    store.set({ brokerType: this.state.broker.broker_type });
    const md = this.state.marketData;
    await backend.call('save_l2_settings', {
      remote: md.remote,
      apiKey: md.api_key,
      protocol: md.protocol,
      quicUrl: md.quic_url,
      tunnelQuicUrl: md.tunnel_quic_url,
      tunnelIbkrHost: md.tunnel_ibkr_host,
      brokerTunnel: md.broker_tunnel,
      luldEnabled: md.luld_enabled,
      marketDataSource: md.market_data_source,
    });
    writeFlag(storage, STORAGE_KEYS.l2Stats, md.l2_stats);
    store.set({ showL2Stats: md.l2_stats });
  }

  private async saveSteps(): Promise<void> {
    const { backend } = this.deps;
    switch (this.state.tab) {
      case 'broker':
        return this.saveBroker();
      case 'orders':
        await backend.call('save_order_settings', { settings: { ...this.state.orders } });
        return;
      case 'debug':
        await backend.call('save_config', { config: await this.configToSave() });
        return;
      case 'app_keys':
      case 'trade_keys': {
        const hotkeys = hotkeysToSave(this.state.appRows, this.state.tradeRows);
        await backend.call('save_hotkeys', { hotkeys });
        // The rows are drawn again from what was saved, so a row whose key a later one took goes away here
        // just as it stops firing.
        Object.assign(this.state, hotkeyRows(hotkeys));
        this.deps.changed(true);
        await this.deps.reloadBindings();
        return;
      }
    }
  }

  // The dialog stays open whatever happens; a failure keeps its text until the next save.
  async save(): Promise<boolean> {
    if (this.state.saving) return false;
    const schedule = this.deps.schedule ?? ((fn, ms) => void setTimeout(fn, ms));
    const serial = ++this.messageSerial;
    this.state.saving = true;
    this.state.message = '';
    this.deps.changed(false);
    let ok = true;
    try {
      await this.saveSteps();
      this.state.message = 'Saved';
      schedule(() => {
        if (this.messageSerial !== serial || this.state.message !== 'Saved') return;
        this.state.message = '';
        this.deps.changed(false);
      }, 2000);
    } catch (error) {
      ok = false;
      this.state.message = `Error: ${errorText(error)}`;
    }
    this.state.saving = false;
    this.deps.changed(false);
    return ok;
  }
}
