// The bottom line of the main window: connection and data level, the last trade error and depth notice, and
// the build version.
import type { Backend } from '../../bridge/contract';
import { el, setClass, setCutText, setShown, setText } from '../../dom/element';
import type { Unwatch } from '../../store/reactive';
import type { WindowStore } from '../../store/window_store';
import type { CompactProps } from './metrics_bar';
import type { Mounted } from './toolbar';

const QUIC_PROTOCOLS = new Set(['quic', 'quic-tunnel']);

// A feed's notice as the status line shows it: what failed and how, without the addresses the broker's errors
// name (the whole text stays in the tooltip). "MSFT: HTTP error: Depth subscription failed: HTTP 503 from
// https://…/api/marketdepth" reads "MSFT: Depth subscription failed: HTTP 503".
export function shortNotice(text: string): string {
  return text.replace(/ from [a-z][a-z0-9+.-]*:\/\/[^\s;]*/gi, '').replace(/HTTP error: /g, '');
}

export interface StatusBarDeps {
  backend: Backend;
}

export function mountStatusBar(
  host: HTMLElement,
  store: WindowStore,
  initial: CompactProps,
  deps: StatusBarDeps,
): Mounted<CompactProps> {
  let compact = initial.compact;
  const broker = el('span');
  const level = el('span');
  const quicState = el('span');
  const quic = el('span', {}, 'QUIC: ', quicState);
  const updates = el('span', { class: 'muted' });
  const orderError = el('span', { class: 'negative strong', attrs: { 'data-field': 'orderError' } });
  const depthStatus = el('span', { class: 'warning', attrs: { 'data-field': 'depthStatus' } });
  const hint = el('span', { class: 'dim' }, 'Esc: Config');
  const version = el('span', { class: 'dim' });
  const spacer = el('span', { class: 'spacer' });
  const bar = el('footer', { class: 'status-bar' }, broker, level, quic, updates, orderError, depthStatus, spacer, hint, version);

  const renderCompactParts = () => {
    const { l2Protocol, l2Connected, depthData } = store.state;
    setShown(quic, !compact && QUIC_PROTOCOLS.has(l2Protocol ?? ''));
    setText(quicState, l2Connected ? 'ON' : 'OFF');
    setClass(quicState, 'positive', l2Connected);
    setShown(updates, !compact && depthData !== null);
    setText(updates, depthData ? `${depthData.update_count} updates` : '');
    setShown(hint, !compact);
  };

  const unwatch: Unwatch[] = [
    store.watch(['brokerConnected'], () => {
      const on = store.state.brokerConnected;
      setText(broker, on ? 'ON' : 'OFF');
      setClass(broker, 'positive', on);
      setClass(broker, 'faint', !on);
    }),
    store.watch(['dataLevel'], () => {
      const { dataLevel } = store.state;
      setText(level, dataLevel === 'l2' ? 'L2' : dataLevel === 'l1' ? 'L1' : 'L2: OFF');
      setClass(level, 'positive', dataLevel === 'l2');
      setClass(level, 'accent', dataLevel === 'l1');
      setClass(level, 'faint', dataLevel !== 'l2' && dataLevel !== 'l1');
    }),
    store.watch(['l2Protocol', 'l2Connected', 'depthData'], renderCompactParts),
    store.watch(['orderError'], () => {
      setShown(orderError, store.state.orderError !== null);
      setCutText(orderError, store.state.orderError ?? '');
      setClass(bar, 'holds-order-error', store.state.orderError !== null);
    }),
    store.watch(['depthStatus'], () => {
      const text = store.state.depthStatus;
      setShown(depthStatus, text !== null);
      setText(depthStatus, shortNotice(text ?? ''));
      depthStatus.title = text ?? '';
      setClass(bar, 'holds-depth-status', text !== null);
    }),
    store.watch(['version'], () => {
      setShown(version, store.state.version !== '');
      setText(version, store.state.version ? `v${store.state.version}` : '');
    }),
  ];

  host.append(bar);
  // The main view may have learnt the version already; asking again costs nothing and fills a late mount.
  deps.backend.call('get_version').then(
    (v) => {
      if (typeof v === 'string') store.set({ version: v });
    },
    () => {},
  );
  return {
    update(patch) {
      if (patch.compact !== undefined) compact = patch.compact;
      renderCompactParts();
    },
    unmount() {
      for (const stop of unwatch) stop();
      bar.remove();
    },
  };
}
