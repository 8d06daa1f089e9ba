import { describe, expect, it, vi } from 'vitest';
import type { HotkeyBinding } from '../bridge/contract';
import { FakeBackend } from '../testing/fake_backend';
import { bindingLabel, BindingTable } from './bindings';

describe('bindingLabel', () => {
  it.each([
    [{ key: 'x', action: 'limit_sell', quantity: 1, price_offset: 0.05 }, 'Limit Sell (1, +0.05)'],
    [{ key: 'x', action: 'limit_buy', quantity: 100 }, 'Limit Buy (100)'],
    [{ key: 'x', action: 'limit_buy', price_offset: 0.02 }, 'Limit Buy (+0.02)'],
    [{ key: 'x', action: 'market_buy', quantity: null, price_offset: 0 }, 'Market Buy'],
    [{ key: 'x', action: 'toggle_debug' }, 'toggle_debug'],
    [{ key: 'x', action: 'fill_half_bp' }, '50% BP Fill'],
  ])('%o reads %s', (binding, label) => {
    expect(bindingLabel(binding as HotkeyBinding)).toBe(label);
  });
});

describe('the binding table', () => {
  const loaded = async (configured: HotkeyBinding[]) => {
    const table = new BindingTable();
    await table.load(new FakeBackend().answer('get_hotkeys', () => configured));
    return table;
  };

  it('puts the configured bindings over the defaults under their lookup keys, the later one winning', async () => {
    const table = await loaded([
      { key: 'Shift+!', action: 'limit_buy', quantity: 1 },
      { key: 'Shift+1', action: 'limit_sell', quantity: 2 },
      { key: 'c', action: 'market_buy' },
      { key: 'Shift+c', action: 'market_sell' },
    ]);
    expect(table.get('!')).toEqual({ key: '!', action: 'limit_sell', quantity: 2 });
    expect(table.get('c')?.action).toBe('market_buy');
    expect(table.get('Shift+C')).toBeUndefined();
    expect(table.get('Shift+D')?.action).toBe('toggle_debug');
    // A replaced default keeps its place in the table's order.
    expect(table.entries()[0][0]).toBe('c');
  });

  it('brings a default back once the binding that replaced it is gone', async () => {
    const table = new BindingTable();
    const configured: HotkeyBinding[] = [{ key: 'c', action: 'limit_buy' }];
    const backend = new FakeBackend().answer('get_hotkeys', () => configured);
    await table.load(backend);
    expect(table.get('c')?.action).toBe('limit_buy');
    configured.pop();
    await table.load(backend);
    expect(table.get('c')?.action).toBe('connect');
  });

  it('keeps the table as it was when get_hotkeys fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const table = await loaded([{ key: 'F1', action: 'market_buy' }]);
    await table.load(new FakeBackend().fail('get_hotkeys', 'Not connected'));
    expect(table.get('F1')?.action).toBe('market_buy');
    vi.restoreAllMocks();
  });
});
