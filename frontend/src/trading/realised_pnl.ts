// The realised result of each closing fill over the session's orders, first in, first out per instrument. Only
// fills count: a cancelled order that filled part of its size opened or closed that part.
import type { Order } from '../bridge/contract';
import { isFinal, orderKey, orderTime } from '../store/orders';

export { isFinal };

// What is left of an opening fill below this is rounding, not shares.
const EMPTY_ENTRY = 0.01;

interface Fill {
  instrument: string;
  price: number;
  quantity: number;
}

function fillOf(order: Order, effect: 'OPENING' | 'CLOSING'): Fill | null {
  if (!order.instrument || order.legs?.[0]?.positionEffect !== effect) return null;
  const price = order.averagePrice;
  if (typeof price !== 'number' || !Number.isFinite(price)) return null;
  const quantity = Math.abs(order.filledQuantity ?? 0);
  if (!(quantity > 0) || !isFinal(order)) return null;
  return { instrument: order.instrument, price, quantity };
}

export function realisedPnl(orders: Iterable<Order>): Map<string, number> {
  const sorted = [...orders].sort((a, b) => {
    const ta = orderTime(a);
    const tb = orderTime(b);
    return ta < tb ? -1 : ta > tb ? 1 : 0;
  });
  // Every opening is queued before any close is matched, so a close logged before its opening still finds it.
  const queues = new Map<string, { price: number; remaining: number }[]>();
  for (const order of sorted) {
    const fill = fillOf(order, 'OPENING');
    if (!fill) continue;
    const queue = queues.get(fill.instrument) ?? [];
    queue.push({ price: fill.price, remaining: fill.quantity });
    queues.set(fill.instrument, queue);
  }
  const results = new Map<string, number>();
  for (const order of sorted) {
    const fill = fillOf(order, 'CLOSING');
    const queue = fill ? queues.get(fill.instrument) : undefined;
    const key = orderKey(order);
    if (!fill || !queue || queue.length === 0 || key === null) continue;
    let left = fill.quantity;
    let result = 0;
    while (left > 0 && queue.length > 0) {
      const entry = queue[0];
      const taken = Math.min(left, entry.remaining);
      // A buy that closes covers a short: it gains when it pays less than the short sold for.
      result += order.side === 'BUY' ? (entry.price - fill.price) * taken : (fill.price - entry.price) * taken;
      entry.remaining -= taken;
      left -= taken;
      if (entry.remaining < EMPTY_ENTRY) queue.shift();
    }
    results.set(key, result);
  }
  return results;
}
