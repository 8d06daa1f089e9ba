import type { Order } from '../bridge/contract';

// An order is known by its chain, else by its own id: a chain keeps one key through its replacements.
export function orderKey(order: Order): string | null {
  const key = order.orderChainId ?? order.orderId;
  return key === null || key === undefined ? null : String(key);
}

export function orderTime(order: Order): string {
  return order.transactionTime ?? order.issueTime ?? '';
}

// The broker's time texts share one fixed format, so text order is time order; a state that is not older than
// the kept one replaces it, whichever arrives first.
export function mergeOrders(kept: ReadonlyMap<string, Order>, orders: readonly Order[]): Map<string, Order> {
  const merged = new Map(kept);
  for (const order of orders) {
    const key = orderKey(order);
    if (key === null) continue;
    const known = merged.get(key);
    if (!known || orderTime(order) >= orderTime(known)) merged.set(key, order);
  }
  return merged;
}
