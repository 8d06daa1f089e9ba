import { describe, expect, it } from 'vitest';
import type { Order } from '../bridge/contract';
import { mergeOrders, orderKey } from './orders';

const order = (patch: Order): Order => ({ status: 'WORKING', ...patch });

describe('mergeOrders', () => {
  it('adds new keys and keeps the newer of two states of one order', () => {
    const kept = mergeOrders(new Map(), [
      order({ orderChainId: 'C1', orderId: 'O1', transactionTime: '2026-01-02T15:00:05Z', status: 'FILLED' }),
      order({ orderId: 'O2', issueTime: '2026-01-02T15:00:00Z' }),
    ]);
    const merged = mergeOrders(kept, [
      order({ orderChainId: 'C1', orderId: 'O1b', transactionTime: '2026-01-02T15:00:01Z', status: 'WORKING' }),
      order({ orderId: 'O2', issueTime: '2026-01-02T15:00:00Z', status: 'CANCELLED' }),
      order({ orderId: 'O3' }),
    ]);
    expect([...merged.keys()]).toEqual(['C1', 'O2', 'O3']);
    expect(merged.get('C1')?.status).toBe('FILLED');
    // An equal time is the later report of the same moment.
    expect(merged.get('O2')?.status).toBe('CANCELLED');
    expect(kept.get('O2')?.status).toBe('WORKING');
  });

  it('prefers the transaction time over the issue time, and an order with a time over one without', () => {
    const kept = mergeOrders(new Map(), [order({ orderId: 'O1', issueTime: '2026-01-02T16:00:00Z', transactionTime: '2026-01-02T15:00:00Z' })]);
    const older = mergeOrders(kept, [
      order({ orderId: 'O1', issueTime: '2026-01-02T17:00:00Z', transactionTime: '2026-01-02T14:00:00Z', status: 'OLDER' }),
    ]);
    expect(older.get('O1')?.status).toBe('WORKING');
    const untimed = mergeOrders(kept, [order({ orderId: 'O1', status: 'UNTIMED' })]);
    expect(untimed.get('O1')?.status).toBe('WORKING');
  });

  // Two states of one order at the same time text (none at all, as Interactive Brokers reports them): the later
  // one replaces the kept one, unless that would take a final order back to a working state.
  it.each<[string, string, string]>([
    ['WORKING', 'CANCELLED', 'CANCELLED'],
    ['CANCELLED', 'WORKING', 'CANCELLED'],
    ['FILLED', 'WORKING', 'FILLED'],
    ['WORKING', 'PARTIALLY_FILLED', 'PARTIALLY_FILLED'],
    ['FILLED', 'CANCELLED', 'CANCELLED'],
  ])('kept %s, then %s at the same time: %s', (first, then, shown) => {
    const kept = mergeOrders(new Map(), [order({ orderId: 'O1', status: first })]);
    expect(mergeOrders(kept, [order({ orderId: 'O1', status: then })]).get('O1')?.status).toBe(shown);
  });

  // NOT LISTED is the IBKR client's inference that an order has ended; any later report of the order, from the
  // log or the snapshot, outweighs it. The snapshot's copy of an order is shown as it stands.
  it.each<[string, Order, boolean, string]>([
    ['NOT LISTED', { status: 'WORKING' }, false, 'WORKING'],
    ['NOT LISTED', { status: 'WORKING' }, true, 'WORKING'],
    ['NOT LISTED', { status: 'FILLED' }, false, 'FILLED'],
    ['FILLED', { status: 'WORKING' }, true, 'WORKING'],
    ['FILLED', { status: 'NOT LISTED', finalStatus: true }, false, 'NOT LISTED'],
    ['WORKING', { status: 'NOT LISTED', finalStatus: true }, true, 'NOT LISTED'],
  ])('kept %s, then %o untimed (from the snapshot: %s): %s', (first, then, fromSnapshot, shown) => {
    const kept = mergeOrders(new Map(), [order({ orderId: 'O1', status: first, finalStatus: first === 'NOT LISTED' })]);
    const merged = mergeOrders(kept, [order({ orderId: 'O1', ...then })], { snapshot: fromSnapshot });
    expect(merged.get('O1')?.status).toBe(shown);
  });

  it('keeps a newer time over the snapshot\'s older copy', () => {
    const kept = mergeOrders(new Map(), [order({ orderId: 'O1', transactionTime: '2026-01-02T15:00:05Z', status: 'FILLED' })]);
    const merged = mergeOrders(kept, [order({ orderId: 'O1', transactionTime: '2026-01-02T15:00:01Z' })], { snapshot: true });
    expect(merged.get('O1')?.status).toBe('FILLED');
  });

  it('skips orders without a key', () => {
    const merged = mergeOrders(new Map(), [order({ instrument: 'AAPL' }), order({ orderId: null, orderChainId: null })]);
    expect(merged.size).toBe(0);
  });

  it.each<[Order, string | null]>([
    [{ orderChainId: 'C', orderId: 'O' }, 'C'],
    [{ orderId: 'O' }, 'O'],
    [{ orderId: 12345 as never }, '12345'],
    [{ orderChainId: '' }, ''],
    [{}, null],
  ])('the key of %o is %o', (o, key) => {
    expect(orderKey(o)).toBe(key);
  });
});
