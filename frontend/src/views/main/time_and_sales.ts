// The prints of the active symbol, newest on top. The rows form a ring: a frame's new prints take the rows that
// fell off the bottom and move them to the top, so a frame writes only its new prints however long the list.
import { el, setShown, setText } from '../../dom/element';
import { formatPrice, formatSize } from '../../format/display_formats';
import type { Unwatch } from '../../store/reactive';
import { MAX_TRADES, type TradeRow } from '../../store/trades';
import type { WindowStore } from '../../store/window_store';
import { exchangeName } from './exchange_names';

interface PooledRow {
  tr: HTMLTableRowElement;
  texts: Text[];
  side: string;
}

function twoDigits(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

export function clockText(now: Date): string {
  return `${twoDigits(now.getHours())}:${twoDigits(now.getMinutes())}:${twoDigits(now.getSeconds())}`;
}

class TradeRing {
  // In page order, top first.
  private readonly rows: PooledRow[] = [];
  private shown: readonly TradeRow[] = [];

  constructor(private readonly body: HTMLTableSectionElement) {
    this.grow(MAX_TRADES);
  }

  private grow(size: number): void {
    while (this.rows.length < size) {
      const tr = document.createElement('tr');
      const texts = ['time muted', 'num', 'num', 'exch muted'].map((cls) => {
        const td = document.createElement('td');
        td.className = cls;
        const text = document.createTextNode('');
        td.append(text);
        tr.append(td);
        return text;
      });
      tr.hidden = true;
      this.body.append(tr);
      this.rows.push({ tr, texts, side: '' });
    }
  }

  private write(row: PooledRow, trade: TradeRow): void {
    const texts = [trade.time, formatPrice(trade.price), formatSize(trade.size), exchangeName(trade.exchange ?? '')];
    for (let c = 0; c < 4; c += 1) if (row.texts[c].data !== texts[c]) row.texts[c].data = texts[c];
    if (row.side !== trade.side) {
      row.side = trade.side;
      row.tr.className = trade.side;
    }
  }

  draw(trades: readonly TradeRow[]): void {
    if (trades === this.shown) return;
    this.grow(trades.length);
    // The store puts a frame's prints in front of the rows it keeps, so the old top row tells how many came.
    const arrived = this.shown.length > 0 ? trades.indexOf(this.shown[0]) : -1;
    if (arrived > 0 && trades.length - arrived <= this.shown.length) {
      const moved = this.rows.splice(this.rows.length - arrived, arrived);
      const first = this.rows[0]?.tr ?? null;
      for (let i = 0; i < arrived; i += 1) {
        this.write(moved[i], trades[i]);
        this.body.insertBefore(moved[i].tr, first);
      }
      this.rows.unshift(...moved);
    } else {
      for (let i = 0; i < trades.length; i += 1) this.write(this.rows[i], trades[i]);
    }
    this.rows.forEach((row, i) => {
      const visible = i < trades.length;
      if (row.tr.hidden === visible) row.tr.hidden = !visible;
    });
    this.shown = trades;
  }
}

export interface TimeAndSalesDeps {
  now?: () => Date;
}

export function mountTimeAndSales(host: HTMLElement, store: WindowStore, deps: TimeAndSalesDeps = {}): () => void {
  const now = deps.now ?? (() => new Date());
  const clock = el('span', { class: 'tape-clock' });
  const header = el('header', { class: 'pane-title tape-header' }, el('span', {}, 'Time & Sales'), clock);
  const headRow = el('tr', {}, ...['Time', 'Price', 'Size', 'Exch'].map((h) => el('th', {}, h)));
  const body = document.createElement('tbody');
  const table = el('table', { class: 'tape-table' }, el('thead', {}, headRow), body);
  const ring = new TradeRing(body);
  const root = el('section', { class: 'time-and-sales' }, header, el('div', { class: 'tape-scroll' }, table));

  const tick = () => setText(clock, clockText(now()));
  tick();
  const timer = setInterval(tick, 1000);
  const unwatch: Unwatch[] = [
    store.watch(['l2Connected'], () => setShown(root, store.state.l2Connected)),
    store.watch(['trades'], () => ring.draw(store.state.trades)),
  ];
  host.append(root);
  return () => {
    clearInterval(timer);
    for (const stop of unwatch) stop();
    root.remove();
  };
}
