// The top lines of the main window in their plain form: the broker connection with its status and accounts,
// the active symbol's market-data status, and the account's figures.
import type { Account } from '../../bridge/contract';
import { el, setClass, setShown, setText } from '../../dom/element';
import { formatPrice, formatSigned } from '../../format/display_formats';
import type { WindowStore } from '../../store/window_store';

export function accountLabel(account: Account): string {
  const name = account.accountCode || account.id || '';
  return account.paperMoney === true ? `${name} (paper)` : name;
}

export function toolbar(store: WindowStore): HTMLElement {
  let connecting = false;
  const button = el('button', { class: 'connect-button' });
  const status = el('span', { class: 'broker-status', attrs: { 'data-field': 'brokerStatus' } });
  const accounts = el('span', { class: 'accounts muted' });
  const market = el('span', { class: 'market-status' });
  const symbol = el('span', { class: 'symbol' });
  const l2Status = el('span', { class: 'muted' });
  market.append(symbol, ' ', l2Status);

  const renderButton = () => {
    button.disabled = connecting;
    setText(button, connecting ? '...' : store.state.brokerConnected ? 'Disconnect' : 'Connect');
    setClass(button, 'connected', store.state.brokerConnected);
  };
  button.addEventListener('click', () => {
    if (connecting) return;
    if (store.state.brokerConnected) {
      store.disconnectBroker();
      return;
    }
    connecting = true;
    renderButton();
    void store.connectBroker().finally(() => {
      connecting = false;
      renderButton();
    });
  });

  store.watch(['brokerConnected'], renderButton);
  store.watch(['brokerStatus', 'brokerConnected'], () => {
    const { brokerStatus, brokerConnected } = store.state;
    setText(status, brokerStatus);
    setClass(status, 'positive', brokerConnected);
    setClass(status, 'negative', !brokerConnected && brokerStatus.startsWith('Error'));
  });
  store.watch(['brokerConnected', 'brokerAccount', 'tradingState'], () => {
    const { brokerConnected, brokerAccount, tradingState } = store.state;
    const list = brokerConnected && tradingState && Array.isArray(tradingState.accounts) ? tradingState.accounts : [];
    const names = list.map((a) => (a.id === brokerAccount ? `[${accountLabel(a)}]` : accountLabel(a)));
    setText(accounts, names.length > 0 ? names.join(' ') : brokerAccount ?? '');
  });
  store.watch(['l2Symbol', 'l2Status', 'l2Connected'], () => {
    const { l2Symbol, l2Status: text, l2Connected } = store.state;
    setShown(market, l2Symbol !== null || text !== 'Disconnected');
    setText(symbol, l2Symbol ?? '');
    setText(l2Status, text);
    setClass(l2Status, 'positive', l2Connected);
    setClass(l2Status, 'negative', text.startsWith('Error'));
  });

  return el('header', { class: 'toolbar' }, button, status, accounts, el('span', { class: 'spacer' }), market);
}

function figure(label: string): { node: HTMLElement; value: HTMLElement } {
  const value = el('span', { class: 'metric-value' });
  return { node: el('span', { class: 'metric' }, el('span', { class: 'metric-label' }, label), value), value };
}

export function metricsBar(store: WindowStore): HTMLElement {
  const equity = figure('Equity');
  const bp = figure('BP');
  const openPl = figure('Open P&L');
  const dayPl = figure('Day RPL');
  const bar = el('div', { class: 'metrics-bar' }, equity.node, bp.node, openPl.node, dayPl.node);
  const signed = (node: HTMLElement, value: number | null | undefined) => {
    setText(node, formatSigned(value));
    const known = typeof value === 'number' && Number.isFinite(value);
    setClass(node, 'positive', known && (value as number) >= 0);
    setClass(node, 'negative', known && (value as number) < 0);
  };
  store.watch(['brokerConnected', 'tradingState'], () => {
    const metrics = store.state.brokerConnected ? store.state.tradingState?.metrics : null;
    setShown(bar, Boolean(metrics));
    if (!metrics) return;
    setText(equity.value, formatPrice(metrics.equity));
    setText(bp.value, formatPrice(metrics.stockBuyingPower ?? metrics.availableFunds));
    signed(openPl.value, metrics.openPl);
    signed(dayPl.value, metrics.dayClosedPl);
  });
  return bar;
}
