// The one-key trade actions the hotkeys run on the active symbol, each a plain function. They report through
// the store's `orderError`, which the status bar shows; a clear after the delay happens only if no newer
// error replaced the text meanwhile.
import { errorText } from '../bridge/bridge';
import type { Backend, HotkeyBinding } from '../bridge/contract';
import type { WindowStore } from '../store/window_store';
import { type CloseSettings, closePrice, referencePrice } from './close_price';
import { isSendablePrice, offsetPrice, refusedPriceText } from './offset_price';

export interface TradeDesk {
  store: WindowStore;
  backend: Backend;
  close: CloseSettings;
}

export type ActionBinding = Partial<Pick<HotkeyBinding, 'quantity' | 'price_offset'>>;

export const TRADE_ACTIONS = [
  'limit_buy',
  'limit_sell',
  'market_buy',
  'market_sell',
  'close_position',
  'close_half',
] as const;

export type TradeAction = (typeof TRADE_ACTIONS)[number];

export const NO_PRICE_TEXT = 'No price data available for LIMIT order';
const NO_PRICE_SHOWN_MS = 5_000;
const ERROR_SHOWN_MS = 8_000;

// The status bar's error slot, which every main-window action that failed writes to.
export function showOrderError(store: WindowStore, text: string, forMs = ERROR_SHOWN_MS): void {
  store.set({ orderError: text });
  store.later(() => {
    if (store.state.orderError === text) store.set({ orderError: null });
  }, forMs);
}

function activeSymbol(store: WindowStore): string | null {
  const { brokerConnected, l2Symbol } = store.state;
  return brokerConnected && l2Symbol ? l2Symbol : null;
}

async function sendOrder(desk: TradeDesk, side: 'BUY' | 'SELL', type: 'LIMIT' | 'MARKET', binding: ActionBinding) {
  const { store, backend } = desk;
  const symbol = activeSymbol(store);
  if (symbol === null) return;
  const quantity = binding.quantity ?? 1;
  let price: number | undefined;
  if (type === 'LIMIT') {
    // A buy joins the bid and a sell the ask, each moved towards the other side by the offset.
    const offset = binding.price_offset ?? 0;
    const reference = referencePrice(store.state, symbol, side === 'BUY' ? 'bid' : 'ask');
    if (reference === null) {
      showOrderError(store, NO_PRICE_TEXT, NO_PRICE_SHOWN_MS);
      return;
    }
    price = offsetPrice(reference, side === 'BUY' ? offset : -offset);
    if (!isSendablePrice(price)) {
      showOrderError(store, refusedPriceText(`${side} ${symbol.toUpperCase()}`, price), ERROR_SHOWN_MS);
      return;
    }
  }
  const args = { symbol, side, orderType: type, quantity, stopPrice: null, tif: 'DAY' };
  try {
    await backend.call('place_order', price === undefined ? args : { ...args, price });
    store.set({ orderError: null });
  } catch (error) {
    showOrderError(store, errorText(error), ERROR_SHOWN_MS);
  }
}

async function sendClose(desk: TradeDesk, fraction: number) {
  const { store, backend } = desk;
  const symbol = activeSymbol(store);
  if (symbol === null) return;
  const wanted = symbol.toUpperCase();
  const positions = store.state.tradingState?.positions ?? [];
  const position = positions.find((p) => (p.symbol ?? '').toUpperCase() === wanted);
  const side = position && (position.quantity ?? 0) > 0 ? 'SELL' : 'BUY';
  const price = closePrice(store.state, desk.close, side, symbol);
  // A limit close the page cannot price sensibly is not turned into a market close: it is not sent.
  if (price !== null && !isSendablePrice(price)) {
    showOrderError(store, refusedPriceText(`${side} ${wanted} to close`, price), ERROR_SHOWN_MS);
    return;
  }
  try {
    await backend.call('close_symbol_position', { symbol, fraction, price });
  } catch (error) {
    showOrderError(store, errorText(error), ERROR_SHOWN_MS);
  }
}

export const limitBuy = (desk: TradeDesk, binding: ActionBinding = {}) => sendOrder(desk, 'BUY', 'LIMIT', binding);
export const limitSell = (desk: TradeDesk, binding: ActionBinding = {}) => sendOrder(desk, 'SELL', 'LIMIT', binding);
export const marketBuy = (desk: TradeDesk, binding: ActionBinding = {}) => sendOrder(desk, 'BUY', 'MARKET', binding);
export const marketSell = (desk: TradeDesk, binding: ActionBinding = {}) => sendOrder(desk, 'SELL', 'MARKET', binding);
export const closePosition = (desk: TradeDesk) => sendClose(desk, 1);
export const closeHalf = (desk: TradeDesk) => sendClose(desk, 0.5);

const RUNNERS: Record<TradeAction, (desk: TradeDesk, binding: ActionBinding) => Promise<void>> = {
  limit_buy: limitBuy,
  limit_sell: limitSell,
  market_buy: marketBuy,
  market_sell: marketSell,
  close_position: closePosition,
  close_half: closeHalf,
};

export function isTradeAction(action: string): action is TradeAction {
  return Object.prototype.hasOwnProperty.call(RUNNERS, action);
}

// For the hotkeys' dispatcher: runs the action when it is a trade action and says whether it was one.
export function runTradeAction(desk: TradeDesk, action: string, binding: ActionBinding = {}): boolean {
  if (!isTradeAction(action)) return false;
  void RUNNERS[action](desk, binding);
  return true;
}
