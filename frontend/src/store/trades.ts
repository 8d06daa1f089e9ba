import type { DepthUpdatePayload, TradeUpdatePayload } from '../bridge/contract';

export type TradeSide = 'buy' | 'sell' | 'neutral';

export interface TradeRow extends TradeUpdatePayload {
  side: TradeSide;
}

export const MAX_TRADES = 200;

// Against the book as it stood when the trade arrived; a crossed book counts as a buy.
export function classifyTrade(depth: DepthUpdatePayload | null, trade: TradeUpdatePayload): TradeRow {
  let side: TradeSide = 'neutral';
  if (depth && typeof depth.best_ask === 'number' && trade.price >= depth.best_ask) side = 'buy';
  else if (depth && typeof depth.best_bid === 'number' && trade.price <= depth.best_bid) side = 'sell';
  return { time: trade.time, price: trade.price, size: trade.size, exchange: trade.exchange, side };
}

// The tape reads newest on top, across frames and within one: a frame's trades go on top with the last to
// arrive first. A frame that brought more than the limit shows them all once.
export function flushTrades(shown: readonly TradeRow[], arrived: readonly TradeRow[]): TradeRow[] {
  if (arrived.length === 0) return shown as TradeRow[];
  const keep = Math.max(0, MAX_TRADES - arrived.length);
  return [...[...arrived].reverse(), ...shown.slice(0, keep)];
}
