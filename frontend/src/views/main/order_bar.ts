// The manual order ticket for the active symbol. It always starts from the same plain values: the order
// defaults of the settings belong to the hotkeys, not to this bar.
import { errorText } from '../../bridge/bridge';
import type { Backend, Commands } from '../../bridge/contract';
import { el, setClass, setCutText, setShown, setText } from '../../dom/element';
import type { Unwatch } from '../../store/reactive';
import type { WindowStore } from '../../store/window_store';
import { isSendablePrice, refusedPriceText } from '../../trading/offset_price';

export const ORDER_TYPES = [
  { shown: 'LMT', sent: 'LIMIT', price: true, stop: false },
  { shown: 'MKT', sent: 'MARKET', price: false, stop: false },
  { shown: 'STP', sent: 'STOP_MARKET', price: false, stop: true },
  { shown: 'STP LMT', sent: 'STOP_LIMIT', price: true, stop: true },
] as const;

export const TIMES_IN_FORCE = ['DAY', 'GTC', 'GTX'] as const;
const SENT_SHOWN_MS = 2_000;

export interface OrderTicket {
  symbol: string;
  side: 'BUY' | 'SELL';
  type: string;
  quantityText: string;
  priceText: string;
  stopText: string;
  tif: string;
}

// Only an empty field means no price; a typed 0 is the number 0, which the refusal below names, so a limit of 0
// never goes out as an order without its limit. A field the chosen type hides is not sent at all.
function optionalPrice(text: string, used: boolean): number | null {
  if (!used || text.trim() === '') return null;
  return Number(text);
}

export function orderArgs(ticket: OrderTicket): Commands['place_order']['args'] {
  const type = ORDER_TYPES.find((t) => t.sent === ticket.type) ?? ORDER_TYPES[0];
  // An empty quantity goes out as null: the backend's refusal is the message the trader sees.
  const quantity = ticket.quantityText.trim() === '' ? null : Number(ticket.quantityText);
  return {
    symbol: ticket.symbol.toUpperCase(),
    side: ticket.side,
    orderType: type.sent,
    quantity: quantity !== null && Number.isFinite(quantity) ? quantity : null,
    price: optionalPrice(ticket.priceText, type.price),
    stopPrice: optionalPrice(ticket.stopText, type.stop),
    tif: ticket.tif,
  };
}

const STOP_NOT_ABOVE_ZERO = 'Stop price must be above 0';

// A price typed at or below zero, or not a number, is refused here, before any broker sees it; what the fields
// hide is not sent, so it is not judged either.
export function ticketRefusal(args: Commands['place_order']['args']): string | null {
  const what = `${args.side} ${args.symbol}`;
  const { price, stopPrice } = args;
  if (typeof price === 'number' && !isSendablePrice(price)) return refusedPriceText(what, price);
  if (typeof stopPrice === 'number' && !isSendablePrice(stopPrice)) return `${STOP_NOT_ABOVE_ZERO}: ${what} at ${stopPrice}`;
  return null;
}

export interface OrderBarDeps {
  backend: Backend;
}

export function mountOrderBar(host: HTMLElement, store: WindowStore, deps: OrderBarDeps): () => void {
  const { backend } = deps;
  let side: 'BUY' | 'SELL' = 'BUY';
  let sending = false;
  let clearTimer: ReturnType<typeof setTimeout> | null = null;

  const symbol = el('span', { class: 'order-symbol' });
  const buy = el('button', { class: 'side-button buy' }, 'BUY');
  const sell = el('button', { class: 'side-button sell' }, 'SELL');
  const type = el(
    'select',
    { class: 'order-type' },
    ...ORDER_TYPES.map((t) => el('option', { attrs: { value: t.sent } }, t.shown)),
  );
  const number = (placeholder: string, cls: string, step: string, min?: string) =>
    el('input', { class: `num ${cls}`, attrs: { type: 'number', placeholder, step, ...(min ? { min } : {}) } });
  const quantity = number('Qty', 'order-qty', '1', '1');
  quantity.value = '1';
  const stop = number('Stop', 'order-stop', '0.01');
  const price = number('Price', 'order-price', '0.01');
  const tif = el('select', { class: 'order-tif' }, ...TIMES_IN_FORCE.map((t) => el('option', { attrs: { value: t } }, t)));
  const send = el('button', { class: 'send-button' }, 'Send');
  const status = el('span', { class: 'order-status', attrs: { 'data-field': 'orderBarStatus' } });
  const root = el('div', { class: 'order-bar' }, symbol, buy, sell, type, quantity, stop, price, tif, send, status);

  const showStatus = (text: string) => {
    setCutText(status, text);
    setShown(status, text !== '');
  };
  const showSide = () => {
    setClass(buy, 'chosen', side === 'BUY');
    setClass(sell, 'chosen', side === 'SELL');
  };
  const showFields = () => {
    const chosen = ORDER_TYPES.find((t) => t.sent === type.value) ?? ORDER_TYPES[0];
    setShown(price, chosen.price);
    setShown(stop, chosen.stop);
  };
  showStatus('');
  showSide();
  showFields();
  buy.addEventListener('click', () => {
    side = 'BUY';
    showSide();
  });
  sell.addEventListener('click', () => {
    side = 'SELL';
    showSide();
  });
  type.addEventListener('change', showFields);

  // One order per press: a second click while the first is on its way sends nothing.
  send.addEventListener('click', async () => {
    const active = store.state.l2Symbol;
    if (!active || sending) return;
    if (clearTimer !== null) clearTimeout(clearTimer);
    clearTimer = null;
    const args = orderArgs({
      symbol: active,
      side,
      type: type.value,
      quantityText: quantity.value,
      priceText: price.value,
      stopText: stop.value,
      tif: tif.value,
    });
    const refusal = ticketRefusal(args);
    if (refusal !== null) {
      showStatus(`Error: ${refusal}`);
      return;
    }
    sending = true;
    send.disabled = true;
    showStatus('Sending...');
    try {
      await backend.call('place_order', args);
      showStatus('Sent');
      clearTimer = setTimeout(() => {
        clearTimer = null;
        showStatus('');
      }, SENT_SHOWN_MS);
    } catch (error) {
      showStatus(`Error: ${errorText(error)}`);
    } finally {
      sending = false;
      send.disabled = false;
    }
  });

  const unwatch: Unwatch[] = [
    store.watch(['l2Symbol'], () => setText(symbol, store.state.l2Symbol ? store.state.l2Symbol.toUpperCase() : '—')),
    store.watch(['brokerConnected'], () => setShown(root, store.state.brokerConnected)),
  ];
  host.append(root);
  return () => {
    if (clearTimer !== null) clearTimeout(clearTimer);
    for (const stop of unwatch) stop();
    root.remove();
  };
}
