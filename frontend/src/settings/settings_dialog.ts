// The main window's settings dialog. It is built once and kept for the page's life: closing only hides it, so
// edits and the chosen tab are still there at the next opening. Fields write into the form as the user types;
// a choice that changes which fields exist (a tab, the broker type, a protocol) draws the tab again.
import './settings_dialog.css';
import type { Backend } from '../bridge/contract';
import { el, setShown, setText } from '../dom/element';
import { Lifetime } from '../dom/lifetime';
import type { TextStorage } from '../store/stored_settings';
import type { WindowStore } from '../store/window_store';
import {
  APP_ACTION_CHOICES,
  type KeyRow,
  SettingsForm,
  type SettingsTab,
  TRADE_ACTION_CHOICES,
} from './settings_form';

export interface SettingsDialogDeps {
  backend: Backend;
  store: WindowStore;
  storage: TextStorage | undefined;
  reloadBindings(): Promise<void>;
  // Each closing: the main view reads its close settings again.
  onClosed(): void;
}

const TABS: [SettingsTab, string][] = [
  ['broker', 'Broker'],
  ['orders', 'Orders'],
  ['app_keys', 'App Keys'],
  ['trade_keys', 'Trade Keys'],
  ['debug', 'Debug'],
];

type Choices = readonly (readonly [string, string])[];

const line = (label: string, control: HTMLElement) =>
  el('label', { class: 'settings-field' }, el('span', { class: 'settings-label' }, label), control);

const group = (legend: string, ...children: (HTMLElement | null)[]) =>
  el('fieldset', { class: 'settings-group' }, el('legend', {}, legend), ...children);

const hint = (text: string) => el('div', { class: 'settings-hint muted' }, text);

function textInput(value: string, set: (v: string) => void, attrs: Record<string, string> = {}): HTMLInputElement {
  const input = el('input', { attrs: { type: 'text', ...attrs } });
  input.value = value;
  input.addEventListener('input', () => set(input.value));
  return input;
}

// An emptied field holds no value.
function numberInput(value: number | null, set: (v: number | null) => void, attrs: Record<string, string> = {}) {
  const input = el('input', { attrs: { type: 'number', ...attrs } });
  input.value = value === null ? '' : String(value);
  input.addEventListener('input', () => {
    const n = input.value.trim() === '' ? null : Number(input.value);
    set(n !== null && Number.isFinite(n) ? n : null);
  });
  return input;
}

function checkbox(label: string, value: boolean, set: (v: boolean) => void): HTMLElement {
  const box = el('input', { attrs: { type: 'checkbox' } });
  box.checked = value;
  box.addEventListener('change', () => set(box.checked));
  return el('label', { class: 'settings-check' }, box, ` ${label}`);
}

function select(choices: Choices, value: string, set: (v: string) => void): HTMLSelectElement {
  const node = el('select', {}, ...choices.map(([v, t]) => el('option', { attrs: { value: v } }, t)));
  node.value = value;
  node.addEventListener('change', () => set(node.value));
  return node;
}

function secretInput(value: string, shown: boolean, set: (v: string) => void, toggle: () => void): HTMLElement {
  const input = textInput(value, set, { type: shown ? 'text' : 'password', autocomplete: 'off' });
  const button = el('button', { class: 'settings-reveal', attrs: { type: 'button' } }, shown ? 'hide' : 'show');
  button.addEventListener('click', toggle);
  return el('span', { class: 'settings-secret' }, input, button);
}

export function settingsDialog(deps: SettingsDialogDeps): { element: HTMLElement; form: SettingsForm; dispose(): void } {
  const { store } = deps;
  const life = new Lifetime();
  const tabs = el('div', { class: 'settings-tabs' });
  const content = el('div', { class: 'settings-content' });
  const saveButton = el('button', { class: 'settings-save' }, 'Save');
  const closeButton = el('button', { class: 'settings-close' }, 'Close');
  const message = el('span', { class: 'settings-message positive' });
  const box = el(
    'div',
    { class: 'settings-box' },
    el('div', { class: 'settings-heading' }, 'Settings'),
    tabs,
    content,
    el('div', { class: 'settings-actions' }, saveButton, closeButton, message),
  );
  const layer = el('div', { class: 'settings-layer', attrs: { 'data-dialog': 'settings' } }, box);

  const form: SettingsForm = new SettingsForm({
    backend: deps.backend,
    store,
    storage: deps.storage,
    reloadBindings: deps.reloadBindings,
    changed: (fields) => renderChrome(fields),
    schedule: (fn, ms) => void life.timeout(fn, ms),
  });
  const s = form.state;
  const redraw = (change: () => void) => () => {
    change();
    renderContent();
  };

  const brokerTab = (): HTMLElement[] => {
    const b = s.broker;
    const md = s.marketData;
    const brokerFields =
      b.broker_type === 'ibkr'
        ? [
            checkbox('Use QUIC Tunnel', md.broker_tunnel, (v) => {
              md.broker_tunnel = v;
              renderContent();
            }),
            (() => {
              const gateway = textInput(b.gateway_address, (v) => (b.gateway_address = v), { placeholder: '127.0.0.1:4001' });
              gateway.disabled = md.broker_tunnel;
              return line('Gateway', gateway);
            })(),
            line('Client ID', numberInput(b.client_id, (v) => (b.client_id = v))),
          ]
        : [
            line('URL', textInput(b.base_url, (v) => (b.base_url = v))),
            line('Username', textInput(b.username, (v) => (b.username = v))),
            line(
              'Password',
              secretInput(b.password, s.showPassword, (v) => (b.password = v), redraw(() => (s.showPassword = !s.showPassword))),
            ),
          ];
    const protocolFields =
      md.protocol === 'quic-tunnel'
        ? [
            line('Tunnel QUIC URL', textInput(md.tunnel_quic_url, (v) => (md.tunnel_quic_url = v), { placeholder: 'quic://l2.example.com:4433' })),
            line('IBKR Host', textInput(md.tunnel_ibkr_host, (v) => (md.tunnel_ibkr_host = v), { placeholder: 'gateway.example.com:4001' })),
          ]
        : [
            line('Remote URL', textInput(md.remote, (v) => (md.remote = v))),
            line('QUIC URL', textInput(md.quic_url, (v) => (md.quic_url = v))),
          ];
    const marketFields =
      md.market_data_source === 'ibkr'
        ? [
            line(
              'Protocol',
              select([['quic', 'QUIC'], ['ws', 'WebSocket'], ['quic-tunnel', 'QUIC Tunnel']], md.protocol, (v) => {
                md.protocol = v;
                renderContent();
              }),
            ),
            ...protocolFields,
            line(
              'API Key',
              secretInput(md.api_key, s.showApiKey, (v) => (md.api_key = v), redraw(() => (s.showApiKey = !s.showApiKey))),
            ),
            checkbox('LULD Bands', md.luld_enabled, (v) => (md.luld_enabled = v)),
            checkbox('L2 Stats', md.l2_stats, (v) => (md.l2_stats = v)),
          ]
        : [hint('Uses bid/ask quotes from your broker connection (dxTrade)')];
    return [
      group(
        'Broker',
        line(
          'Type',
          select([['dxtrade', 'dxTrade'], ['ibkr', 'IBKR']], b.broker_type, (v) => {
            b.broker_type = v;
            renderContent();
          }),
        ),
        ...brokerFields,
        line('Account ID', textInput(b.account_id, (v) => (b.account_id = v))),
        checkbox('Allow Live', b.allow_live, (v) => (b.allow_live = v)),
        checkbox('Auto-connect on start', b.auto_connect_broker, (v) => (b.auto_connect_broker = v)),
      ),
      group(
        'Market Data',
        line(
          'Source',
          select([['ibkr', 'IBKR (L2)'], ['broker', 'Broker']], md.market_data_source, (v) => {
            md.market_data_source = v;
            renderContent();
          }),
        ),
        ...marketFields,
      ),
    ];
  };

  const ordersTab = (): HTMLElement[] => {
    const o = s.orders;
    return [
      group(
        'Order Defaults',
        line('Order Type', select([['limit', 'Limit'], ['market', 'Market']], o.default_order_type, (v) => (o.default_order_type = v))),
        line('Quantity', numberInput(o.default_quantity, (v) => (o.default_quantity = v as number), { min: '0', step: '1' })),
        line('Time in Force', select([['DAY', 'DAY'], ['GTC', 'GTC'], ['IOC', 'IOC']], o.default_tif, (v) => (o.default_tif = v))),
        line('Price Offset', numberInput(o.default_price_offset, (v) => (o.default_price_offset = v as number), { step: '0.01' })),
      ),
      group(
        'Close Position',
        line(
          'Order Type',
          select([['market', 'Market'], ['limit', 'Limit']], o.close_order_type, (v) => {
            o.close_order_type = v;
            renderContent();
          }),
        ),
        o.close_order_type === 'limit'
          ? line('Price Offset', numberInput(o.close_price_offset, (v) => (o.close_price_offset = v as number), { step: '0.01' }))
          : null,
        o.close_order_type === 'limit' ? hint('Offset from best bid/ask toward fill (e.g. 0.02 = 2c past TOB)') : null,
      ),
    ];
  };

  const keysTab = (rows: KeyRow[], choices: Choices, trading: boolean): HTMLElement[] => {
    const headers = trading ? ['Key', 'Action', 'Qty', 'Offset', ''] : ['Key', 'Action', ''];
    const body = rows.map((row, i) => {
      const remove = el('button', { class: 'settings-remove', title: 'Remove', attrs: { type: 'button' } }, 'x');
      remove.addEventListener('click', redraw(() => rows.splice(i, 1)));
      const cells = [
        textInput(row.key, (v) => (row.key = v), { placeholder: trading ? 'e.g. Shift+!' : 'e.g. a', class: 'settings-key' }),
        select(choices, row.action, (v) => (row.action = v)),
        ...(trading
          ? [
              numberInput(row.quantity, (v) => (row.quantity = v), { min: '0', step: '1', placeholder: '-', class: 'settings-qty' }),
              numberInput(row.price_offset, (v) => (row.price_offset = v), { step: '0.01', placeholder: '-', class: 'settings-offset' }),
            ]
          : []),
        remove,
      ];
      return el('tr', {}, ...cells.map((c) => el('td', {}, c)));
    });
    const add = el('button', { class: 'settings-add', attrs: { type: 'button' } }, '+ Add Hotkey');
    add.addEventListener(
      'click',
      redraw(() => rows.push({ key: '', action: trading ? 'limit_buy' : 'connect', quantity: null, price_offset: null })),
    );
    return [
      el('table', { class: 'settings-keys' }, el('thead', {}, el('tr', {}, ...headers.map((h) => el('th', {}, h)))), el('tbody', {}, ...body)),
      add,
    ];
  };

  const debugTab = (): HTMLElement[] => [
    group(
      'Debug Logging',
      line('Log File', textInput(s.broker.debug_log_file, (v) => (s.broker.debug_log_file = v), { placeholder: './orvane2-debug.log' })),
      hint('Press Shift+D to toggle debug logging on/off at runtime'),
    ),
  ];

  function renderContent(): void {
    const parts =
      s.tab === 'broker'
        ? brokerTab()
        : s.tab === 'orders'
          ? ordersTab()
          : s.tab === 'app_keys'
            ? keysTab(s.appRows, APP_ACTION_CHOICES, false)
            : s.tab === 'trade_keys'
              ? keysTab(s.tradeRows, TRADE_ACTION_CHOICES, true)
              : debugTab();
    content.replaceChildren(...parts);
  }

  // A save draws no field again: the user's edits stay exactly as typed.
  function renderChrome(fields: boolean): void {
    tabs.replaceChildren(
      ...TABS.map(([tab, label]) => {
        const button = el('button', { class: tab === s.tab ? 'settings-tab active' : 'settings-tab', attrs: { 'data-tab': tab } }, label);
        button.addEventListener('click', () => void form.selectTab(tab));
        return button;
      }),
    );
    saveButton.disabled = s.saving;
    setText(saveButton, s.saving ? 'Saving...' : 'Save');
    setText(message, s.message);
    setShown(message, s.message !== '');
    message.classList.toggle('negative', s.message.startsWith('Error'));
    if (fields) renderContent();
  }

  saveButton.addEventListener('click', () => void form.save());
  const close = () => {
    if (!store.state.configModalOpen) return;
    store.set({ configModalOpen: false });
  };
  closeButton.addEventListener('click', close);
  layer.addEventListener('click', (event) => {
    if (event.target === layer) close();
  });
  let wasOpen = false;
  life.own(
    store.watch(['configModalOpen'], () => {
      const open = store.state.configModalOpen;
      setShown(layer, open);
      if (wasOpen && !open) deps.onClosed();
      wasOpen = open;
    }),
  );
  renderChrome(true);
  return {
    element: layer,
    form,
    dispose: () => {
      life.end();
      layer.remove();
    },
  };
}
