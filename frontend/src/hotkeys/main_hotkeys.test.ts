import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HotkeyBinding } from '../bridge/contract';
import { MainViewState } from '../layout/main_view_state';
import { WindowStore } from '../store/window_store';
import { FakeBackend, settle } from '../testing/fake_backend';
import { MemoryStorage } from '../testing/memory_storage';
import { mainHotkeys, type MainHotkeys } from './main_hotkeys';
import type { TradeActions } from './run_action';
import { takeDown, takeDownAfterTest } from '../testing/teardown';

interface Rig {
  backend: FakeBackend;
  store: WindowStore;
  view: MainViewState;
  hotkeys: MainHotkeys;
  trades: [string, HotkeyBinding | null][];
  storage: MemoryStorage;
  parent: HTMLElement;
  splash: { secs: number };
}

let rig: Rig | undefined;

async function setUp(configured: HotkeyBinding[] = [], options: { overlay?: boolean } = {}): Promise<Rig> {
  const backend = new FakeBackend()
    .answer('get_hotkeys', () => configured)
    .answer('close_window', () => null)
    .answer('refresh', () => null)
    .answer('disconnect_broker', () => null)
    .answer('toggle_depth_on', () => null)
    .answer('toggle_depth_off', () => null)
    .answer('open_detached_panel', () => null)
    .answer('close_detached_panel', () => null)
    .answer('open_locator_panel', () => null)
    .answer('connect_l1', () => null)
    .answer('connect_broker', () => null)
    .answer('diag_log', () => null)
    .answer('get_short_locate_destinations', () => [])
    .answer('get_short_locate_requests', () => []);
  const storage = new MemoryStorage();
  const store = new WindowStore({ backend, storage });
  const view = new MainViewState({ backend, storage, setAlwaysOnTop: async () => {} });
  const trades: Rig['trades'] = [];
  const trade: TradeActions = {
    orderAction: (action, binding) => trades.push([action, binding]),
    closeAction: (action) => trades.push([action, null]),
  };
  const parent = document.createElement('div');
  document.body.replaceChildren(parent);
  const splash = { secs: 60 };
  const hotkeys = takeDownAfterTest(
    mainHotkeys({ store, backend, view, trade, storage, overlayParent: parent, splashTimeoutSecs: () => splash.secs }),
  );
  takeDownAfterTest(() => store.dispose());
  await hotkeys.loadBindings();
  if (options.overlay) hotkeys.showOverlay();
  rig = { backend, store, view, hotkeys, trades, storage, parent, splash };
  return rig;
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  takeDown();
  rig = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const key = (k: string, init: KeyboardEventInit = {}, target: EventTarget = window) => {
  const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
};
const release = (k: string, init: KeyboardEventInit = {}) =>
  window.dispatchEvent(new KeyboardEvent('keyup', { key: k, bubbles: true, ...init }));

const sent = (backend: FakeBackend) => backend.commands().filter((c) => c !== 'get_hotkeys');

describe('a key press in the main window', () => {
  const buy: HotkeyBinding = { key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 };

  it('runs the binding of its combo once, with the binding as configured under its lookup key', async () => {
    const { trades } = await setUp([buy]);
    const event = key('!', { shiftKey: true, code: 'Digit1' });
    expect(event.defaultPrevented).toBe(true);
    expect(trades).toEqual([['limit_buy', { ...buy, key: '!' }]]);
  });

  it('places one order for a held key, however often the keyboard repeats it', async () => {
    const { trades } = await setUp([buy]);
    key('!', { shiftKey: true, code: 'Digit1' });
    key('!', { shiftKey: true, code: 'Digit1', repeat: true });
    // Some systems repeat without the flag: the key has not come up in between.
    key('!', { shiftKey: true, code: 'Digit1' });
    expect(trades).toHaveLength(1);
    release('!', { code: 'Digit1' });
    key('!', { shiftKey: true, code: 'Digit1' });
    expect(trades).toHaveLength(2);
  });

  it('forgets held keys when the window loses the focus, whose key-up it never sees', async () => {
    const { trades } = await setUp([buy]);
    key('!', { shiftKey: true, code: 'Digit1' });
    window.dispatchEvent(new Event('blur'));
    key('!', { shiftKey: true, code: 'Digit1' });
    expect(trades).toHaveLength(2);
  });

  it.each(['input', 'textarea', 'select'] as const)('does not trade from a focused %s, but Escape still opens the settings', async (tag) => {
    const { trades, store, parent } = await setUp([buy]);
    const field = document.createElement(tag);
    parent.append(field);
    key('!', { shiftKey: true, code: 'Digit1' }, field);
    expect(trades).toEqual([]);
    key('Escape', {}, field);
    expect(store.state.configModalOpen).toBe(true);
  });

  it('does nothing while the settings dialog is open; Escape closes it', async () => {
    const { trades, store } = await setUp([buy]);
    store.set({ configModalOpen: true });
    key('!', { shiftKey: true, code: 'Digit1' });
    expect(trades).toEqual([]);
    key('Escape');
    expect(store.state.configModalOpen).toBe(false);
  });

  it('closes the window on Ctrl+w, even where a binding for w exists', async () => {
    const { backend, view } = await setUp([{ key: 'Ctrl+w', action: 'toggle_compact' }]);
    const event = key('w', { ctrlKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect(sent(backend)).toEqual(['close_window']);
    expect(view.flags.layout).toBe('standard');
  });

  it('lets keys without a binding through to the page', async () => {
    await setUp();
    expect(key('z').defaultPrevented).toBe(false);
  });
});

describe('the actions', () => {
  // Through a binding of F9, as a user would bind the action.
  const pressF9 = () => {
    key('F9', { code: 'F9' });
    release('F9', { code: 'F9' });
  };

  it.each([
    ['disconnect', true, ['disconnect_broker']],
    ['disconnect', false, []],
    ['refresh', true, ['refresh']],
    ['refresh', false, []],
    ['close', false, ['close_window']],
    ['toggle_detached', false, ['open_detached_panel']],
    ['toggle_locates', false, ['open_locator_panel']],
    ['fill_half_bp', true, []],
    ['no_such_action', true, []],
  ])('%s while connected %s sends %j', async (action, connected, commands) => {
    const r = await setUp([{ key: 'F9', action }]);
    r.store.set({ brokerConnected: connected });
    pressF9();
    await settle();
    expect(sent(r.backend)).toEqual(commands);
  });

  it('hands the order and close actions to the trade actions with the binding', async () => {
    const bindings: HotkeyBinding[] = [
      { key: 'F1', action: 'market_sell', quantity: 5 },
      { key: 'F2', action: 'close_half' },
    ];
    const r = await setUp(bindings);
    key('F1', { code: 'F1' });
    key('F2', { code: 'F2' });
    expect(r.trades).toEqual([
      ['market_sell', bindings[0]],
      ['close_half', null],
    ]);
  });

  it('connects the last symbol at level 1 before the broker, and only while disconnected', async () => {
    const r = await setUp();
    r.storage.setItem('orvane2-last-symbol', 'MSFT');
    key('c', { code: 'KeyC' });
    await settle();
    expect(r.backend.calls.filter((c) => c.cmd.startsWith('connect'))).toEqual([
      { cmd: 'connect_l1', args: { symbol: 'MSFT' } },
      { cmd: 'connect_broker', args: {} },
    ]);
    release('c', { code: 'KeyC' });
    r.store.set({ brokerConnected: true });
    key('c', { code: 'KeyC' });
    expect(r.backend.commands().filter((c) => c === 'connect_broker')).toHaveLength(1);
  });

  it('turns depth off at level 2 and on otherwise, only with a connected symbol', async () => {
    const r = await setUp();
    const press = () => {
      key('b', { code: 'KeyB' });
      release('b', { code: 'KeyB' });
    };
    press();
    r.store.set({ l2Symbol: 'AAPL', l2Connected: true, dataLevel: 'l2' });
    press();
    r.store.set({ dataLevel: 'l1' });
    press();
    expect(sent(r.backend)).toEqual(['toggle_depth_off', 'toggle_depth_on']);
  });

  it('shows the debug switch in the depth status for three seconds', async () => {
    const r = await setUp();
    r.backend.answer('toggle_debug', () => ({ enabled: true, log_file: '/tmp/d.log' }));
    vi.useFakeTimers();
    key('D', { shiftKey: true, code: 'KeyD' });
    await vi.advanceTimersByTimeAsync(0);
    expect(r.store.state.depthStatus).toBe('Debug ON → /tmp/d.log');
    await vi.advanceTimersByTimeAsync(3000);
    expect(r.store.state.depthStatus).toBeNull();
  });

  it('cycles the layout and stores each one; flips always-on-top and stores it', async () => {
    const r = await setUp();
    const layouts: string[] = [];
    for (let i = 0; i < 3; i += 1) {
      key('m', { code: 'KeyM' });
      release('m', { code: 'KeyM' });
      layouts.push(r.storage.getItem('orvane2-layout')!);
    }
    expect(layouts).toEqual(['wide', 'compact', 'standard']);
    key('a', { code: 'KeyA' });
    expect([r.view.flags.alwaysOnTop, r.storage.getItem('orvane2-aot')]).toEqual([true, 'true']);
  });
});

describe('the overlay', () => {
  const columns = (parent: HTMLElement) =>
    Object.fromEntries(
      [...parent.querySelectorAll('[data-column]')].map((col) => [
        col.getAttribute('data-column'),
        [...col.querySelectorAll('.hotkey-entry')].map((e) => e.textContent),
      ]),
    );

  it('lists the fixed keys and the application bindings by key, the rest in table order', async () => {
    const r = await setUp([
      { key: 'Shift+1', action: 'limit_buy', quantity: 1, price_offset: 0.05 },
      { key: 'x', action: 'help' },
    ]);
    r.hotkeys.showOverlay();
    await settle();
    const { app, trading } = columns(r.parent);
    expect(app.slice(0, 4)).toEqual(['EscSettings', 'Ctrl+wClose window', 'Shift+?Show hotkeys', 'aAlways On Top']);
    expect(app[app.length - 1]).toBe('xShow hotkeys');
    expect(trading).toEqual(['Shift+Dtoggle_debug', 'Shift+!Limit Buy (1, +0.05)']);
  });

  it('lists a default key that a trading binding took under what it now does, and that is what fires', async () => {
    vi.useFakeTimers();
    // What a save of the settings sends: the listed application rows, then the trading rows.
    const r = await setUp([
      { key: 'c', action: 'connect' },
      { key: 'o', action: 'toggle_orders' },
      { key: 'o', action: 'limit_sell', quantity: 4 },
    ]);
    r.hotkeys.showOverlay();
    await vi.advanceTimersByTimeAsync(0);
    const { app, trading } = columns(r.parent);
    expect(app.filter((e: string) => e.startsWith('o'))).toEqual([]);
    expect(trading).toContain('oLimit Sell (4)');
    r.parent.querySelector<HTMLElement>('[data-overlay]')!.click();
    await vi.advanceTimersByTimeAsync(250);
    key('o', { code: 'KeyO' });
    expect(r.trades.map(([action, binding]) => [action, binding?.quantity])).toEqual([['limit_sell', 4]]);
  });

  it('is dismissed by the first key, which does not also run its binding', async () => {
    vi.useFakeTimers();
    const r = await setUp([{ key: 'F1', action: 'market_buy' }], { overlay: true });
    await vi.advanceTimersByTimeAsync(0);
    key('F1', { code: 'F1' });
    expect(r.trades).toEqual([]);
    await vi.advanceTimersByTimeAsync(250);
    expect(r.hotkeys.overlayShown()).toBe(false);
    expect(r.parent.querySelector('[data-overlay]')).toBeNull();
    release('F1', { code: 'F1' });
    key('F1', { code: 'F1' });
    expect(r.trades).toHaveLength(1);
  });

  it('goes by itself after the splash timeout in force once its bindings are loaded, and stays with 0', async () => {
    vi.useFakeTimers();
    const r = await setUp();
    r.splash.secs = 5;
    r.hotkeys.showOverlay();
    await vi.advanceTimersByTimeAsync(5250);
    expect(r.hotkeys.overlayShown()).toBe(false);

    r.splash.secs = 0;
    r.hotkeys.showOverlay();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(r.hotkeys.overlayShown()).toBe(true);
    r.parent.querySelector<HTMLElement>('[data-overlay]')!.click();
    await vi.advanceTimersByTimeAsync(250);
    expect(r.hotkeys.overlayShown()).toBe(false);
  });
});
