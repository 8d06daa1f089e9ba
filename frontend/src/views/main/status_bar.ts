// The bottom line of the main window: connection and data level, the last trade error and depth notice, and
// the build version.
import { el, setClass, setShown, setText } from '../../dom/element';
import type { WindowStore } from '../../store/window_store';

export function statusBar(store: WindowStore): HTMLElement {
  const broker = el('span');
  const level = el('span');
  const updates = el('span', { class: 'muted' });
  const orderError = el('span', { class: 'negative strong', attrs: { 'data-field': 'orderError' } });
  const depthStatus = el('span', { class: 'warning' });
  const version = el('span', { class: 'faint' });

  store.watch(['brokerConnected'], () => {
    const on = store.state.brokerConnected;
    setText(broker, on ? 'ON' : 'OFF');
    setClass(broker, 'positive', on);
    setClass(broker, 'faint', !on);
  });
  store.watch(['dataLevel'], () => {
    const { dataLevel } = store.state;
    setText(level, dataLevel === 'l2' ? 'L2' : dataLevel === 'l1' ? 'L1' : 'L2: OFF');
    setClass(level, 'positive', dataLevel === 'l2');
    setClass(level, 'accent', dataLevel === 'l1');
    setClass(level, 'faint', dataLevel !== 'l2' && dataLevel !== 'l1');
  });
  store.watch(['depthData'], () => {
    const depth = store.state.depthData;
    setShown(updates, depth !== null);
    setText(updates, depth ? `${depth.update_count} updates` : '');
  });
  store.watch(['orderError'], () => {
    setShown(orderError, store.state.orderError !== null);
    setText(orderError, store.state.orderError ?? '');
  });
  store.watch(['depthStatus'], () => {
    setShown(depthStatus, store.state.depthStatus !== null);
    setText(depthStatus, store.state.depthStatus ?? '');
  });
  store.watch(['version'], () => {
    setShown(version, store.state.version !== '');
    setText(version, store.state.version ? `v${store.state.version}` : '');
  });

  const spacer = el('span', { class: 'spacer' });
  return el('footer', { class: 'status-bar' }, broker, level, updates, orderError, depthStatus, spacer, version);
}
