import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HotkeyBinding } from '../../bridge/contract';
import { FakeBackend, settle } from '../../testing/fake_backend';
import { MemoryStorage } from '../../testing/memory_storage';
import { type MainView, mountMainWindow } from './main_view';

let mounted: MainView | undefined;

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  mounted?.dispose();
  mounted = undefined;
  vi.restoreAllMocks();
});

function start(bindings: HotkeyBinding[], stored: Record<string, string> = {}, splashSecs: number | 'fails' = 0) {
  const storage = new MemoryStorage();
  for (const [k, v] of Object.entries(stored)) storage.setItem(k, v);
  const backend = new FakeBackend()
    .answer('get_hotkeys', () => bindings)
    .answer('get_version', () => '1.0')
    .answer('get_ui_settings', () =>
      splashSecs === 'fails'
        ? Promise.reject('config unreadable')
        : { splash_timeout_secs: splashSecs, theme: null, auto_connect_broker: false },
    )
    .answer('get_order_settings', () => ({
      default_order_type: 'limit',
      default_quantity: 1,
      default_tif: 'DAY',
      default_price_offset: 0,
      close_order_type: 'limit',
      close_price_offset: 0.05,
    }))
    .answer('get_config', () => ({}) as never)
    .answer('get_l2_settings', () => ({}) as never)
    .answer('place_order', () => ({ ok: true }))
    .answer('close_symbol_position', () => ({ ok: true }));
  const applied: string[] = [];
  const root = document.createElement('div');
  document.body.replaceChildren(root);
  mounted = mountMainWindow(root, {
    backend,
    storage,
    setTitle: async () => {},
    setAlwaysOnTop: async (on) => void applied.push(`aot ${on}`),
    window: {
      setSize: async (s) => void applied.push(`size ${s.width}x${s.height}`),
      setPosition: async (p) => void applied.push(`move ${p.x},${p.y}`),
      innerSize: async () => ({ width: 1400, height: 800 }),
      outerPosition: async () => ({ x: 0, y: 0 }),
      onResized: () => () => {},
      onMoved: () => () => {},
    },
    screen: async () => ({ x: 0, y: 0, width: 1920, height: 1080 }),
    ready: async () => {},
  });
  return { backend, root, applied, ...mounted };
}

const press = (key: string, init: KeyboardEventInit = {}) => {
  window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
  window.dispatchEvent(new KeyboardEvent('keyup', { key, bubbles: true, ...init }));
};

describe('the main window', () => {
  it('starts in order: bindings, version, geometry, always-on-top, interface settings, close rule, dialog', async () => {
    const { backend, applied, root } = start([], {
      'orvane2-window-geo': '{"width":1200,"height":700,"x":3000,"y":40}',
      'orvane2-aot': 'true',
      'orvane2-layout': 'compact',
    });
    await settle();
    // The components make reads of their own as they mount; the start's steps keep their order among them.
    const steps = ['get_hotkeys', 'get_version', 'get_ui_settings', 'get_order_settings', 'get_config', 'get_l2_settings'];
    const commands = backend.commands();
    const at = steps.map((cmd) => commands.lastIndexOf(cmd));
    expect(at.every((i, n) => i >= 0 && (n === 0 || i > at[n - 1])), commands.join(' ')).toBe(true);
    expect(applied).toEqual(['size 1200x700', 'move 720,40', 'aot true']);
    expect(root.querySelector('main')?.dataset.layout).toBe('compact');
  });

  it('places the order a hotkey is bound to, once the overlay is out of the way', async () => {
    const { backend, store, hotkeys } = start([{ key: 'Shift+1', action: 'limit_buy', quantity: 100, price_offset: 0.02 }]);
    await settle();
    store.set({ brokerConnected: true, l2Symbol: 'AAPL' });
    store.fields.set({ l2Connected: true, depthData: { best_bid: 10, best_ask: 10.05 } as never });
    press('!', { shiftKey: true, code: 'Digit1' });
    expect(backend.commands()).not.toContain('place_order');
    await new Promise((r) => setTimeout(r, 300));
    expect(hotkeys.overlayShown()).toBe(false);
    press('!', { shiftKey: true, code: 'Digit1' });
    await settle();
    expect(backend.calls.filter((c) => c.cmd === 'place_order')).toEqual([
      {
        cmd: 'place_order',
        args: { symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 100, price: 10.02, stopPrice: null, tif: 'DAY' },
      },
    ]);
  });

  it('reads the close rule again each time the settings dialog closes', async () => {
    const { backend, store } = start([]);
    await settle();
    const reads = () => backend.commands().filter((c) => c === 'get_order_settings').length;
    const before = reads();
    press('Escape');
    press('Escape');
    await settle();
    expect([store.state.configModalOpen, reads()]).toEqual([false, before + 1]);
  });
});

describe('the start-up overlay', () => {
  // [splash_timeout_secs, still shown at (ms), gone at (ms, the fade included) or null when it stays]
  it.each<[number | 'fails', number, number | null]>([
    [2, 1_900, 2_250],
    [0, 600_000, null],
    ['fails', 59_000, 60_250],
  ])('with splash_timeout_secs %s', async (splashSecs, shownAt, goneAt) => {
    vi.useFakeTimers();
    try {
      const { hotkeys } = start([], {}, splashSecs);
      await vi.advanceTimersByTimeAsync(shownAt);
      expect(hotkeys.overlayShown()).toBe(true);
      if (goneAt === null) {
        press('x');
        await vi.advanceTimersByTimeAsync(250);
      } else {
        await vi.advanceTimersByTimeAsync(goneAt - shownAt);
      }
      expect(hotkeys.overlayShown()).toBe(false);
    } finally {
      mounted?.dispose();
      vi.useRealTimers();
    }
  });
});
