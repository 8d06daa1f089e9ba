// The limit price a close goes out at: past the touch on the far side, so that it fills, by the configured
// offset. The settings come from the backend and change only when the settings dialog saves them.
import type { Backend } from '../bridge/contract';
import type { WindowState } from '../store/window_state';
import { offsetPrice } from './offset_price';

export interface CloseSettings {
  type: string;
  offset: number;
}

export function defaultCloseSettings(): CloseSettings {
  return { type: 'limit', offset: 0 };
}

// A failed call leaves the settings as they were: a close must still go out with the last known rule.
export async function loadCloseSettings(backend: Backend, into: CloseSettings): Promise<void> {
  try {
    const answer = await backend.call('get_order_settings');
    into.type = answer.close_order_type;
    into.offset = answer.close_price_offset;
  } catch (error) {
    console.error('get_order_settings failed:', error);
  }
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

type BookState = Pick<WindowState, 'depthData' | 'l2Symbol' | 'l2Connected'>;

// The book of the active symbol while its session is live. One the page has been told is gone (a reconnect in
// progress, a lost feed) stands still where the market has moved on: nothing is priced from it.
function liveBook(state: BookState, symbol: string) {
  if (!state.l2Connected || !state.l2Symbol || state.l2Symbol.toUpperCase() !== symbol.toUpperCase()) return null;
  return state.depthData;
}

// The live book's touch for the active symbol, else the snapshot's quote. Another symbol has only its quote:
// the ladder shows the active symbol's book and must never price anything else.
export function referencePrice(
  state: BookState & Pick<WindowState, 'tradingState'>,
  symbol: string,
  touch: 'bid' | 'ask',
): number | null {
  const wanted = symbol.toUpperCase();
  const book = liveBook(state, symbol);
  const fromBook = touch === 'bid' ? book?.best_bid : book?.best_ask;
  if (finite(fromBook)) return fromBook;
  const quote = state.tradingState?.prices?.[wanted];
  const fromQuote = touch === 'bid' ? quote?.bid : quote?.ask;
  return finite(fromQuote) ? fromQuote : null;
}

// A buy closes a short against the ask, a sell a long against the bid; null sends the close without a price.
export function closePrice(
  state: BookState & Pick<WindowState, 'tradingState'>,
  settings: CloseSettings,
  side: 'BUY' | 'SELL',
  symbol: string,
): number | null {
  if (settings.type !== 'limit') return null;
  const reference = referencePrice(state, symbol, side === 'BUY' ? 'ask' : 'bid');
  if (reference === null) return null;
  return offsetPrice(reference, side === 'BUY' ? settings.offset : -settings.offset);
}

// The Positions & Orders panel knows only the active symbol's book, and no quotes: any other symbol, or no
// live book, closes without a price.
export function panelClosePrice(
  state: BookState,
  settings: CloseSettings,
  side: 'BUY' | 'SELL',
  symbol: string,
): number | null {
  if (settings.type !== 'limit') return null;
  const book = liveBook(state, symbol);
  const reference = side === 'BUY' ? book?.best_ask : book?.best_bid;
  if (!finite(reference)) return null;
  return offsetPrice(reference, side === 'BUY' ? settings.offset : -settings.offset);
}
