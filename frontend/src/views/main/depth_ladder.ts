// The level-2 book. It redraws on every published book (at most once per display frame, which the store sees
// to), so it keeps one set of row elements and writes only the texts and classes that changed since the last
// draw; it never reads layout back, so a draw costs the browser one style and layout pass for the cells it
// touched and nothing more.
import './market_data.css';
import { errorText } from '../../bridge/bridge';
import type { Backend } from '../../bridge/contract';
import { el, setClass, setShown, setText } from '../../dom/element';
import { formatPrice } from '../../format/display_formats';
import type { Unwatch } from '../../store/reactive';
import type { WindowStore } from '../../store/window_store';
import { showOrderError } from '../../trading/trade_actions';
import { type LadderRow, ladderRows } from './ladder_rows';

export const DEPTH_CHOICES = [10, 15, 20, 30] as const;
const DEFAULT_DEPTH = 10;
// Enough for thirty levels a side without the breakdown; the breakdown adds rows as it needs them.
const ROWS_MADE_AT_START = 60;

const CELL_KEYS = ['bidSize', 'bidExchange', 'bidPrice', 'askPrice', 'askExchange', 'askSize'] as const;
const CELL_CLASSES = ['size bid', 'exch bid', 'price bid', 'price ask', 'exch ask', 'size ask'];

interface PooledRow {
  tr: HTMLTableRowElement;
  texts: Text[];
  written: string[];
  colour: number;
  shown: boolean;
}

// The row elements of the book table, made once and reused for every draw.
class RowPool {
  private readonly rows: PooledRow[] = [];
  private shownCount = 0;

  constructor(private readonly body: HTMLTableSectionElement) {
    for (let i = 0; i < ROWS_MADE_AT_START; i += 1) this.add();
  }

  private add(): PooledRow {
    const tr = document.createElement('tr');
    const texts: Text[] = [];
    for (const cls of CELL_CLASSES) {
      const td = document.createElement('td');
      td.className = cls;
      const text = document.createTextNode('');
      td.append(text);
      tr.append(td);
      texts.push(text);
    }
    tr.hidden = true;
    this.body.append(tr);
    const row: PooledRow = { tr, texts, written: ['', '', '', '', '', ''], colour: -1, shown: false };
    this.rows.push(row);
    return row;
  }

  draw(rows: readonly LadderRow[]): void {
    while (this.rows.length < rows.length) this.add();
    for (let i = 0; i < rows.length; i += 1) {
      const row = rows[i];
      const pooled = this.rows[i];
      for (let c = 0; c < CELL_KEYS.length; c += 1) {
        const text = row[CELL_KEYS[c]];
        if (pooled.written[c] !== text) {
          pooled.written[c] = text;
          pooled.texts[c].data = text;
        }
      }
      if (pooled.colour !== row.colour) {
        pooled.colour = row.colour;
        pooled.tr.className = `level-${row.colour}`;
      }
      if (!pooled.shown) {
        pooled.shown = true;
        pooled.tr.hidden = false;
      }
    }
    for (let i = rows.length; i < this.shownCount; i += 1) {
      this.rows[i].shown = false;
      this.rows[i].tr.hidden = true;
    }
    this.shownCount = rows.length;
  }
}

export interface DepthLadderDeps {
  backend: Backend;
}

function checkbox(label: string, title: string, onChange: () => void): { node: HTMLElement; input: HTMLInputElement } {
  const input = el('input', { attrs: { type: 'checkbox' }, on: { change: onChange } });
  return { node: el('label', { class: 'ladder-toggle', title }, input, label), input };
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
    ...['Bid Sz', 'Exch', 'Bid', 'Ask', 'Exch', 'Ask Sz'].map((h, i) => el('th', { class: CELL_CLASSES[i] }, h)),
  );
  const body = document.createElement('tbody');
  const table = el('table', { class: 'ladder-table' }, el('thead', {}, headRow), body);
  const pool = new RowPool(body);
  const scroller = el('div', { class: 'ladder-scroll' }, table);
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
  watch(['l2Connected', 'depthData'], () => {
    const { l2Connected, depthData } = store.state;
    setShown(placeholder, !l2Connected || depthData === null);
    setText(placeholder, l2Connected ? 'Waiting for data...' : 'Enter a symbol to view L2');
    setShown(book, l2Connected && depthData !== null);
  });
  watch(['luldData'], () => {
    const luld = store.state.luldData;
    setShown(band, luld !== null);
    setText(limitUp, luld ? `LU ${formatPrice(luld.limitUp)}` : '');
    setText(limitDown, luld ? `LD ${formatPrice(luld.limitDown)}` : '');
  });
  watch(['depthData', 'showExchanges'], () => {
    const { depthData: depth, showExchanges } = store.state;
    const hasSpread = typeof depth?.spread === 'number' && Number.isFinite(depth.spread);
    setShown(spread, hasSpread);
    setText(spread, hasSpread ? `Sprd ${(depth!.spread as number).toFixed(4)}` : '');
    const hasTouch = depth !== null && (typeof depth.best_bid === 'number' || typeof depth.best_ask === 'number');
    setShown(touch, hasTouch);
    setText(bestBid, typeof depth?.best_bid === 'number' ? formatPrice(depth.best_bid) : '');
    setText(bestAsk, typeof depth?.best_ask === 'number' ? formatPrice(depth.best_ask) : '');
    pool.draw(ladderRows(depth, showExchanges));
  });

  host.append(root);
  return () => {
    for (const stop of unwatch) stop();
    root.remove();
  };
}
