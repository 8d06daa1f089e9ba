// The level-2 book. It redraws on every published book (at most once per display frame, which the store sees
// to). The book's rows are pixels on a canvas, so drawing them costs no style or layout work; only the cells that
// changed are painted again. The header and the lines above the book are elements.
import './market_data.css';
import { errorText } from '../../bridge/bridge';
import type { Backend } from '../../bridge/contract';
import { el, setClass, setShown, setText } from '../../dom/element';
import { formatPrice } from '../../format/display_formats';
import type { Unwatch } from '../../store/reactive';
import type { WindowStore } from '../../store/window_store';
import { showOrderError } from '../../trading/trade_actions';
import { LadderCanvas } from './ladder_canvas';
import { ladderRows } from './ladder_rows';

export const DEPTH_CHOICES = [10, 15, 20, 30] as const;
const DEFAULT_DEPTH = 10;

const HEAD_CLASSES = ['size bid', 'exch bid', 'price bid', 'price ask', 'exch ask', 'size ask'];

export interface DepthLadderDeps {
  backend: Backend;
}

function checkbox(label: string, title: string, onChange: () => void): { node: HTMLElement; input: HTMLInputElement } {
  const input = el('input', { attrs: { type: 'checkbox' }, on: { change: onChange } });
  return { node: el('label', { class: 'ladder-toggle', title }, input, label), input };
}

// What the ladder says while it has no book to show.
export function ladderNotice(l2Connected: boolean, l2Status: string, l2Symbol: string | null): string {
  if (l2Connected) return 'Waiting for data...';
  if (l2Status === 'Connecting...' && l2Symbol) return `Connecting to ${l2Symbol}...`;
  return 'Enter a symbol to view L2';
}

export function mountDepthLadder(host: HTMLElement, store: WindowStore, deps: DepthLadderDeps): () => void {
  const { backend } = deps;
  const unwatch: Unwatch[] = [];
  const watch = (keys: Parameters<WindowStore['watch']>[0], fn: () => void) => unwatch.push(store.watch(keys, fn));

  const title = document.createTextNode('');
  const depthSelect = el(
    'select',
    { class: 'depth-select', title: 'Book depth' },
    ...DEPTH_CHOICES.map((d) => el('option', { attrs: { value: String(d) } }, String(d))),
  );
  const exchanges = checkbox('Exch', 'Show exchange breakdown', () => store.toggleExchanges());
  const colours = checkbox('Colors', 'Color-code price levels', () => store.togglePriceColors());
  const spread = el('span', { class: 'accent spread' });
  const controls = el('span', { class: 'ladder-controls' }, depthSelect, exchanges.node, colours.node, spread);
  const header = el('header', { class: 'pane-title ladder-header' }, el('span', {}, title), controls);

  const placeholder = el('div', { class: 'pane-note' });
  const limitUp = el('span', { class: 'positive' });
  const limitDown = el('span', { class: 'negative' });
  const band = el('div', { class: 'limit-band' }, limitUp, limitDown);
  const bestBid = el('span', { class: 'bid' });
  const bestAsk = el('span', { class: 'ask' });
  const touch = el('div', { class: 'top-of-book' }, bestBid, bestAsk);

  const headRow = el(
    'tr',
    {},
    ...['Bid Sz', 'Exch', 'Bid', 'Ask', 'Exch', 'Ask Sz'].map((h, i) => el('th', { class: HEAD_CLASSES[i] }, h)),
  );
  const rows = new LadderCanvas();
  const table = el('table', { class: 'ladder-table' }, el('thead', {}, headRow));
  const scroller = el('div', { class: 'ladder-scroll' }, table, rows.element);
  const book = el('div', { class: 'ladder-book' }, band, touch, scroller);
  const root = el('section', { class: 'depth-ladder' }, header, placeholder, book);

  let chosenDepth = DEFAULT_DEPTH;
  const showDepth = () => {
    // A depth the select does not offer leaves it without a chosen option.
    depthSelect.value = (DEPTH_CHOICES as readonly number[]).includes(chosenDepth) ? String(chosenDepth) : '';
  };
  showDepth();
  depthSelect.addEventListener('change', () => {
    const depth = Number.parseInt(depthSelect.value, 10);
    if (!Number.isFinite(depth)) return;
    chosenDepth = depth;
    backend.call('set_l2_depth', { depth }).catch((error) => {
      console.error('Failed to set depth:', error);
      showOrderError(store, `Failed to set depth: ${errorText(error)}`);
    });
  });
  backend.call('get_l2_settings').then(
    (settings) => {
      chosenDepth = typeof settings?.depth === 'number' ? settings.depth : DEFAULT_DEPTH;
      showDepth();
    },
    (error) => console.error('get_l2_settings failed:', error),
  );

  watch(['l2Protocol'], () => {
    const broker = (store.state.l2Protocol ?? '').toUpperCase() === 'BROKER';
    setText(title, broker ? 'Broker L2' : 'L2 Depth');
    setShown(controls, !broker);
  });
  watch(['showExchanges'], () => {
    exchanges.input.checked = store.state.showExchanges;
    setClass(root, 'no-exchanges', !store.state.showExchanges);
  });
  watch(['showPriceColors'], () => {
    colours.input.checked = store.state.showPriceColors;
    setClass(root, 'price-colors', store.state.showPriceColors);
  });
  watch(['l2Connected', 'depthData', 'l2Status', 'l2Symbol'], () => {
    const { l2Connected, depthData, l2Status, l2Symbol } = store.state;
    setShown(placeholder, !l2Connected || depthData === null);
    setText(placeholder, ladderNotice(l2Connected, l2Status, l2Symbol));
    setShown(book, l2Connected && depthData !== null);
  });
  watch(['luldData'], () => {
    const luld = store.state.luldData;
    setShown(band, luld !== null);
    setText(limitUp, luld ? `LU ${formatPrice(luld.limitUp)}` : '');
    setText(limitDown, luld ? `LD ${formatPrice(luld.limitDown)}` : '');
  });
  watch(['depthData', 'showExchanges', 'showPriceColors'], () => {
    const { depthData: depth, showExchanges, showPriceColors } = store.state;
    const hasSpread = typeof depth?.spread === 'number' && Number.isFinite(depth.spread);
    setShown(spread, hasSpread);
    setText(spread, hasSpread ? `Sprd ${(depth!.spread as number).toFixed(4)}` : '');
    const hasTouch = depth !== null && (typeof depth.best_bid === 'number' || typeof depth.best_ask === 'number');
    setShown(touch, hasTouch);
    setText(bestBid, typeof depth?.best_bid === 'number' ? formatPrice(depth.best_bid) : '');
    setText(bestAsk, typeof depth?.best_ask === 'number' ? formatPrice(depth.best_ask) : '');
    rows.draw(ladderRows(depth, showExchanges), showExchanges, showPriceColors);
  });

  host.append(root);
  return () => {
    for (const stop of unwatch) stop();
    rows.stop();
    root.remove();
  };
}
