// The order-book figures above the ladder, from the same published book.
import { el, setClass, setShown, setText } from '../../dom/element';
import { formatChange, formatSize } from '../../format/display_formats';
import type { WindowStore } from '../../store/window_store';

function stat(label: string, ...value: (Node | string)[]): HTMLElement {
  return el('span', { class: 'stat' }, el('span', { class: 'stat-label' }, label), ' ', el('span', { class: 'stat-value' }, ...value));
}

function signColour(node: Element, value: number, neutral: number): void {
  setClass(node, 'positive', value > neutral);
  setClass(node, 'negative', value < neutral);
}

export function mountDepthStatsLine(host: HTMLElement, store: WindowStore): () => void {
  const pressure = el('span');
  const pressureZ = el('span', { class: 'muted stat-note' });
  const c100 = el('span');
  const c5 = el('span');
  const up = document.createTextNode('');
  const down = document.createTextNode('');
  const volume = document.createTextNode('');
  const vwap = document.createTextNode('');
  const first = el(
    'div',
    { class: 'stats-row' },
    stat('Pressure', pressure, pressureZ),
    stat('c100', c100),
    stat('c5', c5),
    stat('Tks', up, el('span', { class: 'positive' }, '↑'), ' ', down, el('span', { class: 'negative' }, '↓')),
  );
  const second = el('div', { class: 'stats-row centred' }, stat('Volume', volume), stat('VWAP', vwap));
  const root = el('div', { class: 'depth-stats' }, first, second);

  const stop = store.watch(['showL2Stats', 'l2Connected', 'depthData'], () => {
    const { showL2Stats, l2Connected, depthData: d } = store.state;
    setShown(root, showL2Stats && l2Connected && d !== null);
    if (!d) return;
    setText(pressure, d.pressure.toFixed(2));
    signColour(pressure, d.pressure, 1);
    const z = d.pressure_z;
    setShown(pressureZ, typeof z === 'number');
    setText(pressureZ, typeof z === 'number' ? ` (z=${z.toFixed(1)})` : '');
    setText(c100, formatChange(d.cum100));
    signColour(c100, d.cum100, 0);
    setText(c5, formatChange(d.cum5));
    signColour(c5, d.cum5, 0);
    setText(up, String(d.upticks));
    setText(down, String(d.downticks));
    setText(volume, formatSize(d.total_volume));
    setText(vwap, d.vwap > 0 ? d.vwap.toFixed(2) : '--');
  });
  host.append(root);
  return () => {
    stop();
    root.remove();
  };
}
