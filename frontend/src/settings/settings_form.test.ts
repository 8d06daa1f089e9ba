import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConfigPayload, HotkeyBinding, L2SettingsPayload } from '../bridge/contract';
import { WindowStore } from '../store/window_store';
import { FakeBackend, settle } from '../testing/fake_backend';
import { MemoryStorage } from '../testing/memory_storage';
import { settingsDialog } from './settings_dialog';
import { SettingsForm } from './settings_form';
import { Lifetime } from '../dom/lifetime';
import { takeDown, takeDownAfterTest } from '../testing/teardown';

const config: ConfigPayload = {
  broker_type: 'dxtrade',
  base_url: 'https://dx.example.com',
  username: 'trader',
  password: 'hunter2-secret',
  gateway_address: '',
  client_id: null,
  account_id: 'ACC1',
  allow_live: false,
  theme: 'midnight',
  auto_connect_broker: true,
  debug_log_file: './d.log',
};

const l2: L2SettingsPayload = {
  remote: 'wss://md.example.com',
  api_key: 'key-secret',
  protocol: 'ws',
  quic_url: '',
  tunnel_quic_url: '',
  tunnel_ibkr_host: '',
  broker_tunnel: false,
  luld_enabled: true,
  depth: 20,
  market_data_source: 'ibkr',
};

function rig(answers: (b: FakeBackend) => void = () => {}) {
  const backend = new FakeBackend()
    .answer('get_config', () => config)
    .answer('get_l2_settings', () => l2)
    .answer('save_config', () => null)
    .answer('save_l2_settings', () => null)
    .answer('save_order_settings', () => null)
    .answer('save_hotkeys', () => null)
    .answer('get_hotkeys', () => [])
    .answer('get_order_settings', () => ({
      default_order_type: 'market',
      default_quantity: 200,
      default_tif: 'GTC',
      default_price_offset: 0.01,
      close_order_type: 'market',
      close_price_offset: 0,
    }));
  answers(backend);
  const storage = new MemoryStorage();
  const store = new WindowStore({ backend, storage });
  const reloads: number[] = [];
  const life = new Lifetime();
  takeDownAfterTest(() => life.end());
  const form = new SettingsForm({
    backend,
    store,
    storage,
    reloadBindings: async () => void reloads.push(backend.calls.length),
    changed: () => {},
    schedule: (fn, ms) => void life.timeout(fn, ms),
  });
  const saves = () => backend.calls.filter((c) => c.cmd.startsWith('save_'));
  return { backend, storage, store, form, reloads, saves };
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  takeDown();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const tenKeys = (patch: Partial<ConfigPayload> = {}) => {
  const { theme: _theme, ...rest } = config;
  return { ...rest, ...patch };
};

describe('loading the settings', () => {
  it('fills the broker group from get_config, then the market data from get_l2_settings', async () => {
    const { form, backend } = rig();
    await form.load();
    expect(backend.commands()).toEqual(['get_config', 'get_l2_settings']);
    expect(form.state.broker).toEqual(tenKeys());
    expect(form.state.marketData).toMatchObject({ protocol: 'ws', remote: 'wss://md.example.com', luld_enabled: true });
  });

  it('takes the defaults for absent keys and keeps a group whose read fails', async () => {
    const { form } = rig((b) => b.answer('get_config', () => ({}) as ConfigPayload).fail('get_l2_settings', 'broken'));
    await form.load();
    expect(form.state.broker).toMatchObject({ broker_type: 'dxtrade', client_id: null, debug_log_file: './orvane2-debug.log' });
    expect(form.state.marketData).toMatchObject({ market_data_source: 'ibkr', protocol: 'quic', remote: '' });
  });

  it('reads the order settings on the first visit of the Orders tab, again only after a failure', async () => {
    const { form, backend } = rig((b) => b.fail('get_order_settings', 'busy'));
    await form.selectTab('orders');
    expect(form.state.orders.default_quantity).toBe(1);
    backend.answer('get_order_settings', () => ({ ...form.state.orders, default_quantity: 300 }));
    await form.selectTab('orders');
    await form.selectTab('debug');
    await form.selectTab('orders');
    expect(form.state.orders.default_quantity).toBe(300);
    expect(backend.commands().filter((c) => c === 'get_order_settings')).toHaveLength(2);
  });

  it('lists the application rows with the defaults whose action has no row, and the trading rows', async () => {
    const configured: HotkeyBinding[] = [
      { key: 'F2', action: 'refresh' },
      { key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
      { key: 'F3', action: 'fill_half_bp' },
      { key: 'F4', action: 'toggle_debug' },
    ];
    const { form } = rig((b) => b.answer('get_hotkeys', () => configured));
    await form.selectTab('trade_keys');
    expect(form.state.appRows.map((r) => `${r.key}:${r.action}`)).toEqual([
      'F2:refresh',
      'c:connect',
      'd:disconnect',
      'o:toggle_orders',
      'b:toggle_depth',
      '?:help',
      'l:toggle_locates',
      'm:toggle_compact',
      't:toggle_detached',
      'a:toggle_aot',
    ]);
    expect(form.state.tradeRows).toEqual([{ key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 }]);
  });
});

describe('the key rows', () => {
  const rows = (form: SettingsForm) => ({
    app: form.state.appRows.map((r) => `${r.key}:${r.action}`),
    trade: form.state.tradeRows.map((r) => `${r.key}:${r.action}`),
  });
  const DEFAULT_ROWS = ['c:connect', 'd:disconnect', 'o:toggle_orders', 'r:refresh', 'b:toggle_depth', '?:help', 'l:toggle_locates', 'm:toggle_compact', 't:toggle_detached', 'a:toggle_aot'];
  const without = (...keys: string[]) => DEFAULT_ROWS.filter((r) => !keys.includes(r.split(':')[0]));

  it.each([
    { name: 'a trading binding on a default key', configured: [{ key: 'o', action: 'limit_sell', quantity: 4 }], app: without('o'), trade: ['o:limit_sell'] },
    { name: 'an application binding on a default key', configured: [{ key: 'o', action: 'refresh' }], app: ['o:refresh', ...without('o', 'r')], trade: [] },
    { name: 'a default key written with Shift', configured: [{ key: 'Shift+/', action: 'market_buy' }], app: without('?'), trade: ['Shift+/:market_buy'] },
    { name: 'a binding listed in neither tab', configured: [{ key: 'c', action: 'fill_half_bp' }], app: without('c'), trade: [] },
    {
      name: 'a key bound twice, the later one firing',
      configured: [{ key: 'o', action: 'toggle_orders' }, { key: 'x', action: 'limit_buy' }, { key: 'o', action: 'limit_sell', quantity: 4 }],
      app: without('o'),
      trade: ['x:limit_buy', 'o:limit_sell'],
    },
  ])('list only what each key does: $name', async ({ configured, app, trade }) => {
    const { form } = rig((b) => b.answer('get_hotkeys', () => configured as HotkeyBinding[]));
    await form.selectTab('app_keys');
    expect(rows(form)).toEqual({ app, trade });
  });

  it('are drawn again from what a save sent: a default row whose key a trading row took goes away', async () => {
    const { backend, store, storage, saves } = rig();
    const { element, form } = takeDownAfterTest(settingsDialog({ backend, store, storage, reloadBindings: async () => {}, onClosed: () => {} }));
    const shownRows = () =>
      [...element.querySelectorAll('.settings-keys tbody tr')].map((tr) => {
        const [key, action] = [...tr.querySelectorAll<HTMLInputElement | HTMLSelectElement>('input, select')];
        return `${key.value}:${action.value}`;
      });
    await form.selectTab('trade_keys');
    form.state.tradeRows.push({ key: 'o', action: 'limit_sell', quantity: 4, price_offset: null });
    await form.save();
    expect(form.state.message).toBe('Saved');
    const saved = saves()[0].args.hotkeys as HotkeyBinding[];
    expect(saved.filter((b) => b.key === 'o').map((b) => b.action)).toEqual(['toggle_orders', 'limit_sell']);
    expect(shownRows()).toEqual(['o:limit_sell']);
    await form.selectTab('app_keys');
    expect(shownRows()).toEqual(without('o'));
  });
});

describe('saving the settings', () => {
  it('saves the broker tab in order, with the theme get_config answered', async () => {
    const { form, backend, storage, store, saves } = rig();
    await form.load();
    form.state.broker.base_url = 'https://other.example.com';
    form.state.marketData.l2_stats = false;
    const calls: string[] = [];
    store.watch(['brokerType'], () => calls.push(`brokerType=${store.state.brokerType}`));
    backend.answer('save_l2_settings', () => {
      calls.push('save_l2_settings');
      return null;
    });
    expect(await form.save()).toBe(true);
    expect(saves()).toEqual([
      { cmd: 'save_config', args: { config: { ...tenKeys({ base_url: 'https://other.example.com' }), theme: 'midnight' } } },
      {
        cmd: 'save_l2_settings',
        args: {
          remote: 'wss://md.example.com',
          apiKey: 'key-secret',
          protocol: 'ws',
          quicUrl: '',
          tunnelQuicUrl: '',
          tunnelIbkrHost: '',
          brokerTunnel: false,
          luldEnabled: true,
          marketDataSource: 'ibkr',
        },
      },
    ]);
    expect(calls).toEqual(['brokerType=null', 'brokerType=dxtrade', 'save_l2_settings']);
    expect([storage.getItem('orvane2-l2-stats'), store.state.showL2Stats]).toEqual(['false', false]);
    expect(form.state.message).toBe('Saved');
  });

  it('reads the theme before a save when get_config failed at start, rather than erase it', async () => {
    const { form, backend, saves } = rig((b) => b.fail('get_config', 'busy'));
    await form.load();
    backend.answer('get_config', () => config);
    form.state.tab = 'debug';
    await form.save();
    expect((saves()[0].args.config as ConfigPayload).theme).toBe('midnight');
  });

  it('stops at a failed save_config, shows its text and keeps it until the next save', async () => {
    vi.useFakeTimers();
    const { form, saves, storage } = rig((b) => b.fail('save_config', 'Failed to save config: disk full'));
    await form.load();
    expect(await form.save()).toBe(false);
    expect(saves().map((c) => c.cmd)).toEqual(['save_config']);
    expect(storage.getItem('orvane2-l2-stats')).toBeNull();
    await vi.advanceTimersByTimeAsync(10_000);
    expect([form.state.message, form.state.saving]).toEqual(['Error: Failed to save config: disk full', false]);
  });

  it('empties "Saved" after 2 seconds', async () => {
    vi.useFakeTimers();
    const { form } = rig();
    form.state.tab = 'orders';
    await form.save();
    await vi.advanceTimersByTimeAsync(1999);
    expect(form.state.message).toBe('Saved');
    await vi.advanceTimersByTimeAsync(1);
    expect(form.state.message).toBe('');
  });

  it('sends the broker fields as edited, saved or not, from the Debug tab', async () => {
    const { form, saves } = rig();
    await form.load();
    form.state.broker.username = 'edited';
    form.state.broker.debug_log_file = '/var/log/o.log';
    form.state.tab = 'debug';
    await form.save();
    expect(saves()).toEqual([
      { cmd: 'save_config', args: { config: { ...tenKeys({ username: 'edited', debug_log_file: '/var/log/o.log' }), theme: 'midnight' } } },
    ]);
  });

  it('saves the six order defaults from the Orders tab', async () => {
    const { form, saves } = rig();
    await form.selectTab('orders');
    form.state.orders.close_price_offset = 0.03;
    await form.save();
    expect(saves()).toEqual([
      {
        cmd: 'save_order_settings',
        args: {
          settings: {
            default_order_type: 'market',
            default_quantity: 200,
            default_tif: 'GTC',
            default_price_offset: 0.01,
            close_order_type: 'market',
            close_price_offset: 0.03,
          },
        },
      },
    ]);
  });

  it('saves both key lists from either tab, keys normalised and blank rows dropped, then reloads the bindings', async () => {
    const configured: HotkeyBinding[] = [
      { key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
      { key: 'F3', action: 'fill_half_bp' },
    ];
    const { form, saves, reloads, backend } = rig((b) => b.answer('get_hotkeys', () => configured));
    await form.selectTab('trade_keys');
    form.state.tradeRows.push({ key: '  ', action: 'market_sell', quantity: null, price_offset: null });
    form.state.tradeRows.push({ key: 'Ctrl+Shift+2', action: 'close_half', quantity: null, price_offset: null });
    await form.save();
    const saved = saves()[0].args.hotkeys as HotkeyBinding[];
    expect(saved.slice(0, 2)).toEqual([
      { key: 'c', action: 'connect', quantity: null, price_offset: null },
      { key: 'd', action: 'disconnect', quantity: null, price_offset: null },
    ]);
    expect(saved.slice(-2)).toEqual([
      { key: '!', action: 'limit_buy', quantity: 100, price_offset: 0.02 },
      { key: 'Ctrl+@', action: 'close_half', quantity: null, price_offset: null },
    ]);
    expect(saved).toHaveLength(12);
    expect(saved.some((b) => b.action === 'fill_half_bp')).toBe(false);
    expect(reloads).toEqual([backend.calls.length]);
  });
});

describe('the dialog', () => {
  function mount() {
    const r = rig();
    const closed: number[] = [];
    const { element, form } = takeDownAfterTest(
      settingsDialog({
        backend: r.backend,
        store: r.store,
        storage: r.storage,
        reloadBindings: async () => {},
        onClosed: () => closed.push(1),
      }),
    );
    document.body.replaceChildren(element);
    return { ...r, element, form, closed };
  }
  const input = (root: HTMLElement, label: string) =>
    [...root.querySelectorAll('label')].find((l) => l.querySelector('.settings-label')?.textContent === label)?.querySelector('input, select') as
      | HTMLInputElement
      | HTMLSelectElement;
  const type = (node: HTMLInputElement | HTMLSelectElement, value: string) => {
    node.value = value;
    node.dispatchEvent(new Event(node instanceof HTMLSelectElement ? 'change' : 'input'));
  };

  it('keeps edits and the tab across a close, and closes only from outside its box', async () => {
    const { element, form, store, closed } = mount();
    await form.load();
    store.set({ configModalOpen: true });
    type(input(element, 'URL'), 'https://typed.example.com');
    type(input(element, 'Type'), 'ibkr');
    expect(input(element, 'URL')).toBeUndefined();
    type(input(element, 'Type'), 'dxtrade');
    expect(input(element, 'URL').value).toBe('https://typed.example.com');

    element.querySelector<HTMLElement>('.settings-box')!.click();
    expect(store.state.configModalOpen).toBe(true);
    element.click();
    expect([store.state.configModalOpen, element.hidden, closed.length]).toEqual([false, true, 1]);
    store.set({ configModalOpen: true });
    expect(input(element, 'URL').value).toBe('https://typed.example.com');
  });

  it('masks the password until asked, and disables the gateway under the tunnel but still saves it', async () => {
    const { element, form, saves } = mount();
    await form.load();
    const password = input(element, 'Password') as HTMLInputElement;
    expect([password.type, password.value]).toEqual(['password', 'hunter2-secret']);
    element.querySelector<HTMLButtonElement>('.settings-reveal')!.click();
    expect((input(element, 'Password') as HTMLInputElement).type).toBe('text');

    type(input(element, 'Type'), 'ibkr');
    type(input(element, 'Gateway'), '10.0.0.5:4002');
    const tunnel = [...element.querySelectorAll<HTMLLabelElement>('.settings-check')].find((l) => l.textContent?.includes('Use QUIC Tunnel'))!;
    tunnel.querySelector('input')!.click();
    expect(input(element, 'Gateway').disabled).toBe(true);
    await form.save();
    expect((saves()[0].args.config as ConfigPayload).gateway_address).toBe('10.0.0.5:4002');
  });

  it('stays open with the error after a failed save, and shows no secret on the console', async () => {
    const { element, form, store, backend } = mount();
    const logged: unknown[] = [];
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
      vi.spyOn(console, level).mockImplementation((...args) => void logged.push(...args));
    }
    await form.load();
    store.set({ configModalOpen: true });
    backend.fail('save_l2_settings', 'Failed to save config: read-only');
    element.querySelector<HTMLButtonElement>('.settings-save')!.click();
    await settle();
    expect(store.state.configModalOpen).toBe(true);
    expect(element.querySelector('.settings-message')?.textContent).toBe('Error: Failed to save config: read-only');
    expect(element.querySelector<HTMLButtonElement>('.settings-save')!.disabled).toBe(false);
    expect(JSON.stringify(logged)).not.toMatch(/hunter2|key-secret/);
  });
});
