import type { Order } from '../bridge/contract';

// An order is known by its chain, else by its own id: a chain keeps one key through its replacements.
export function orderKey(order: Order): string | null {
  const key = order.orderChainId ?? order.orderId;
  return key === null || key === undefined ? null : String(key);
}

export function orderTime(order: Order): string {
  return order.transactionTime ?? order.issueTime ?? '';
}

const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);

// A broker may say so itself: an order it ends under a status of its own (one IBKR no longer lists) is final.
export function isFinal(order: Order): boolean {
  return order.finalStatus === true || FINAL_STATUSES.has(order.status ?? '');
}

// The status the IBKR client gives an order it showed working that TWS no longer lists: its own inference, which
// any later report of the order outweighs.
export const NOT_LISTED = 'NOT LISTED';

// Where a merge's orders come from: the snapshot, which is the backend's newest word on each order it holds, or
// another source (the day's log).
export interface MergeSource {
  snapshot?: boolean;
}

// The broker's time texts share one fixed format, so text order is time order; a state that is not older than
// the kept one replaces it, whichever arrives first. Orders without a time (Interactive Brokers sends none) tie
// on every state. The snapshot's copy of an order is shown as it stands. The day's log lists the states of one
// second in no set order: from it, an order that has reached a final state never works again, so on a tie a
// final state is not replaced by one that is not, unless that state was only our inference.
export function mergeOrders(
  kept: ReadonlyMap<string, Order>,
  orders: readonly Order[],
  source: MergeSource = {},
): Map<string, Order> {
  const merged = new Map(kept);
  for (const order of orders) {
    const key = orderKey(order);
    if (key === null) continue;
    const known = merged.get(key);
    if (!known || replaces(order, known, source)) merged.set(key, order);
  }
  return merged;
}

function replaces(order: Order, known: Order, source: MergeSource): boolean {
  const time = orderTime(order);
  const knownTime = orderTime(known);
  if (time !== knownTime) return time > knownTime;
  if (source.snapshot || known.status === NOT_LISTED) return true;
  return isFinal(order) || !isFinal(known);
}
