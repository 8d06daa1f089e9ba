// The binding table of the main window: built-in application keys, with the configured bindings on top. The
// main view's key handler and the overlay read the same table, so what the overlay lists is what fires.
import type { Backend, HotkeyBinding } from '../bridge/contract';
import { normalizeKey } from './key_combos';

export const DEFAULT_APP_KEYS: readonly HotkeyBinding[] = [
  { key: 'c', action: 'connect' },
  { key: 'd', action: 'disconnect' },
  { key: 'o', action: 'toggle_orders' },
  { key: 'r', action: 'refresh' },
  { key: 'b', action: 'toggle_depth' },
  { key: '?', action: 'help' },
  { key: 'l', action: 'toggle_locates' },
  { key: 'm', action: 'toggle_compact' },
  { key: 't', action: 'toggle_detached' },
  { key: 'a', action: 'toggle_aot' },
  { key: 'Shift+D', action: 'toggle_debug' },
];

export const ACTION_LABELS: Readonly<Record<string, string>> = {
  connect: 'Connect broker',
  disconnect: 'Disconnect broker',
  toggle_orders: 'Toggle positions/orders',
  refresh: 'Refresh',
  help: 'Show hotkeys',
  config: 'Settings',
  close: 'Close window',
  toggle_depth: 'Toggle Depth (L1/L2)',
  toggle_locates: 'Toggle Short Locates',
  toggle_compact: 'Cycle Layout',
  toggle_aot: 'Always On Top',
  toggle_detached: 'Detached Pos/Orders',
  limit_buy: 'Limit Buy',
  limit_sell: 'Limit Sell',
  market_buy: 'Market Buy',
  market_sell: 'Market Sell',
  close_position: 'Close Position',
  close_half: 'Close Half',
  fill_half_bp: '50% BP Fill',
  fill_full_bp: '100% BP Fill',
};

const APP_ACTIONS = new Set([
  'connect',
  'disconnect',
  'toggle_orders',
  'toggle_depth',
  'refresh',
  'help',
  'config',
  'close',
  'toggle_locates',
  'toggle_compact',
  'toggle_aot',
  'toggle_detached',
]);

export const isAppAction = (action: string): boolean => APP_ACTIONS.has(action);

const present = (value: number | null | undefined): value is number => typeof value === 'number';

export function bindingLabel(binding: HotkeyBinding): string {
  const label = ACTION_LABELS[binding.action] ?? binding.action;
  const extras: string[] = [];
  if (present(binding.quantity)) extras.push(String(binding.quantity));
  if (present(binding.price_offset) && binding.price_offset !== 0) extras.push(`+${binding.price_offset}`);
  return extras.length > 0 ? `${label} (${extras.join(', ')})` : label;
}

// Lookup key → binding, in insertion order. A Map keeps a replaced key at its first place, which is where the
// overlay lists it.
export class BindingTable {
  private table = new Map<string, HotkeyBinding>(DEFAULT_APP_KEYS.map((b) => [b.key, b]));

  get(lookupKey: string): HotkeyBinding | undefined {
    return this.table.get(lookupKey);
  }

  entries(): [string, HotkeyBinding][] {
    return [...this.table.entries()];
  }

  // A failed read keeps the table as it was: a backend hiccup must not take the keys away.
  async load(backend: Backend): Promise<void> {
    let configured: HotkeyBinding[];
    try {
      configured = await backend.call('get_hotkeys');
    } catch (error) {
      console.error('get_hotkeys failed:', error);
      return;
    }
    const next = new Map<string, HotkeyBinding>(DEFAULT_APP_KEYS.map((b) => [b.key, b]));
    for (const binding of Array.isArray(configured) ? configured : []) {
      if (!binding || typeof binding.key !== 'string' || typeof binding.action !== 'string') continue;
      const key = normalizeKey(binding.key);
      next.set(key, { ...binding, key });
    }
    this.table = next;
  }
}
