// The account's four figures under the toolbar.
import { el, setClass, setShown, setText } from '../../dom/element';
import { formatPrice, formatSigned } from '../../format/display_formats';
import type { WindowStore } from '../../store/window_store';
import type { Mounted } from './toolbar';

export interface CompactProps {
  compact: boolean;
}

function figure(label: string): { node: HTMLElement; value: HTMLElement } {
  const value = el('span', { class: 'metric-value' });
  return { node: el('span', { class: 'metric' }, el('span', { class: 'metric-label' }, label), value), value };
}

// Zero counts as a gain: a flat day is not shown in the colour of a loss.
function signed(node: HTMLElement, value: number | null | undefined): void {
  setText(node, formatSigned(value));
  const known = typeof value === 'number' && Number.isFinite(value);
  setClass(node, 'positive', known && (value as number) >= 0);
  setClass(node, 'negative', known && (value as number) < 0);
}

export function mountMetricsBar(host: HTMLElement, store: WindowStore, initial: CompactProps): Mounted<CompactProps> {
  let compact = initial.compact;
  const equity = figure('Equity');
  const bp = figure('BP');
  const openPl = figure('Open P&L');
  const dayPl = figure('Day RPL');
  const bar = el('div', { class: 'metrics-bar' }, equity.node, bp.node, openPl.node, dayPl.node);
  const render = () => {
    const metrics = store.state.brokerConnected ? store.state.tradingState?.metrics : null;
    setShown(bar, !compact && Boolean(metrics));
    if (!metrics) return;
    setText(equity.value, formatPrice(metrics.equity));
    setText(bp.value, formatPrice(metrics.stockBuyingPower ?? metrics.availableFunds));
    signed(openPl.value, metrics.openPl);
    signed(dayPl.value, metrics.dayClosedPl);
  };
  const stop = store.watch(['brokerConnected', 'tradingState'], render);
  host.append(bar);
  return {
    update(patch) {
      if (patch.compact !== undefined) compact = patch.compact;
      render();
    },
    unmount() {
      stop();
      bar.remove();
    },
  };
}
