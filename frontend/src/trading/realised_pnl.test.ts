import { describe, expect, it } from 'vitest';
import type { Order } from '../bridge/contract';
import { realisedPnl } from './realised_pnl';

let clock = 0;
function fill(
  id: string,
  side: 'BUY' | 'SELL',
  effect: 'OPENING' | 'CLOSING',
  quantity: number,
  price: number,
  patch: Partial<Order> = {},
): Order {
  clock += 1;
  return {
    orderChainId: id,
    instrument: 'AAPL',
    side,
    status: 'FILLED',
    legs: [{ positionEffect: effect }],
    filledQuantity: quantity,
    averagePrice: price,
    transactionTime: `2026-01-02T15:${String(clock).padStart(2, '0')}:00Z`,
    ...patch,
  };
}

describe('realisedPnl, first in first out per instrument', () => {
  const cases: { name: string; orders: () => Order[]; results: Record<string, number> }[] = [
    {
      name: 'a long closed in one fill',
      orders: () => [fill('b', 'BUY', 'OPENING', 100, 10), fill('s', 'SELL', 'CLOSING', 100, 10.5)],
      results: { s: 50 },
    },
    {
      name: 'a short covered by a buy',
      orders: () => [fill('s', 'SELL', 'OPENING', 100, 10), fill('b', 'BUY', 'CLOSING', 100, 9.5)],
      results: { b: 50 },
    },
    {
      name: 'a close across two openings takes the older first',
      orders: () => [
        fill('o1', 'BUY', 'OPENING', 100, 10),
        fill('o2', 'BUY', 'OPENING', 100, 11),
        fill('c', 'SELL', 'CLOSING', 150, 12),
      ],
      results: { c: 250 },
    },
    {
      name: 'partial closes use up an opening in turn',
      orders: () => [
        fill('o', 'BUY', 'OPENING', 100, 10),
        fill('c1', 'SELL', 'CLOSING', 40, 11),
        fill('c2', 'SELL', 'CLOSING', 60, 9),
        fill('c3', 'SELL', 'CLOSING', 10, 20),
      ],
      results: { c1: 40, c2: -60 },
    },
    {
      name: 'a close with no opening in the session has no result',
      orders: () => [fill('c', 'SELL', 'CLOSING', 100, 10), fill('o', 'BUY', 'OPENING', 100, 9, { instrument: 'MSFT' })],
      results: {},
    },
    {
      name: 'a cancelled opening counts for what it filled; a working one not at all',
      orders: () => [
        fill('o1', 'BUY', 'OPENING', 40, 10, { status: 'CANCELLED' }),
        fill('o2', 'BUY', 'OPENING', 60, 5, { status: 'WORKING' }),
        fill('c', 'SELL', 'CLOSING', 100, 11),
      ],
      results: { c: 40 },
    },
    {
      name: 'an opening logged after its close is still matched, and filled quantities count by size',
      orders: () => {
        const close = fill('c', 'SELL', 'CLOSING', -100, 12);
        const open = fill('o', 'BUY', 'OPENING', 100, 10);
        return [{ ...open, transactionTime: '2026-01-02T16:00:00Z' }, close];
      },
      results: { c: 200 },
    },
  ];
  it.each(cases)('$name', ({ orders, results }) => {
    expect(Object.fromEntries(realisedPnl(orders()))).toEqual(results);
  });
});
