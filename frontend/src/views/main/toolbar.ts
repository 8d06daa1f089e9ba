// The top line of the main window: the broker connection and account, the symbol box with the market-data
// indicators, and the window toggles, in a full form (standard and wide layouts) and a compact one.
import './window_lines.css';
import { errorText } from '../../bridge/bridge';
import type { Account, Backend } from '../../bridge/contract';
import { el, setClass, setCutText, setShown, setText } from '../../dom/element';
import type { Unwatch } from '../../store/reactive';
import type { LayoutMode } from '../../store/stored_settings';
import type { WindowStore } from '../../store/window_store';
import { showOrderError } from '../../trading/trade_actions';

export interface ToolbarProps {
  layoutMode: LayoutMode;
  alwaysOnTop: boolean;
  onCycleLayout: () => void;
  onToggleAot: () => void;
}

export interface Mounted<P> {
  update(props: Partial<P>): void;
  unmount(): void;
}

export function accountLabel(account: Account): string {
  const name = account.accountCode || account.id || '';
  return account.paperMoney === true ? `${name} (paper)` : name;
}

// The account orders go to is the snapshot's current one: the server may move it on its own (a pushed switch),
// or keep it where it was when it refuses a switch asked for here, and neither sends "connection-status". The
// connection's account stands in only while the snapshot names none.
function ordersAccount(store: WindowStore): string | null {
  return store.state.tradingState?.current_account?.id ?? store.state.brokerAccount;
}

export function brokerLabel(brokerType: string | null): string {
  if (brokerType === null) return 'Broker';
  if (brokerType === 'dxtrade') return 'dxTrade';
  if (brokerType === 'ibkr') return 'IBKR';
  return brokerType;
}

type DotState = 'on' | 'connecting' | 'failed' | 'plain';

export function marketDotState(l2Connected: boolean, l2Status: string): DotState {
  if (l2Connected) return 'on';
  if (l2Status === 'Connecting...') return 'connecting';
  if (l2Status.startsWith('Error')) return 'failed';
  return 'plain';
}

const LAYOUT_BUTTON: Record<LayoutMode, { glyph: string; title: string }> = {
  compact: { glyph: '▌', title: 'Compact · m to cycle' },
  standard: { glyph: '▯', title: 'Standard · m to cycle' },
  wide: { glyph: '⊞', title: 'Wide · m to cycle' },
};

export interface ToolbarDeps {
  backend: Backend;
}

export function mountToolbar(
  host: HTMLElement,
  store: WindowStore,
  initial: ToolbarProps,
  deps: ToolbarDeps,
): Mounted<ToolbarProps> {
  const { backend } = deps;
  let props = { ...initial };
  let connecting = false;
  // Counts the symbols entered: only the last one's answer speaks for the box.
  let picks = 0;
  let symbolText = '';
  let watchers: Unwatch[] = [];
  const root = el('header', { class: 'toolbar' });
  // The parts that change outside the store's fields: the in-flight flags and the props.
  let refreshLocal = () => {};

  const connectOrDisconnect = async () => {
    if (connecting) return;
    if (store.state.brokerConnected) {
      await backend.call('disconnect_broker').catch((error) => showOrderError(store, `Disconnect failed: ${errorText(error)}`));
      return;
    }
    connecting = true;
    refreshLocal();
    await store.connectBroker();
    connecting = false;
    refreshLocal();
  };

  // The symbol entered is the page's at once (the order bar, the hotkeys, the ladder), however long the backend
  // takes to end the session before and start its own; the box stays open, and a symbol entered meanwhile
  // takes over from this one.
  const enterSymbol = async (box: HTMLInputElement) => {
    const entered = box.value;
    const symbol = entered.trim().toUpperCase();
    if (symbol === '') return;
    const pick = ++picks;
    store.pickSymbol(symbol);
    try {
      await backend.call('connect_symbol', { symbol });
      if (pick !== picks) return;
      store.settlePick(symbol);
      // Text typed since is the trader's next symbol, not this one.
      if (box.value === entered) {
        box.value = '';
        symbolText = '';
      }
      if (store.state.brokerConnected) {
        backend.call('search_symbol', { query: symbol }).then(
          (answer) => {
            if (answer?.borrow_status && store.state.l2Symbol === symbol) store.set({ borrowStatus: answer.borrow_status });
          },
          () => {},
        );
      }
    } catch (error) {
      if (pick !== picks) return;
      store.settlePick(symbol);
      store.set({ l2Status: `Error: ${errorText(error)}` });
    }
  };

  const symbolBox = (compact: boolean) => {
    const box = el('input', { class: compact ? 'symbol-box compact' : 'symbol-box', attrs: { type: 'text' } });
    box.value = symbolText;
    box.addEventListener('input', () => {
      symbolText = box.value;
    });
    box.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') void enterSymbol(box);
    });
    return box;
  };

  const toggle = (glyph: string, title: string, onClick: () => void) =>
    el('button', { class: 'glow-toggle', title, on: { click: onClick } }, glyph);

  const build = () => {
    for (const stop of watchers) stop();
    watchers = [];
    const watch = (keys: Parameters<WindowStore['watch']>[0], fn: () => void) => watchers.push(store.watch(keys, fn));
    const compact = props.layoutMode === 'compact';
    setClass(root, 'compact', compact);

    const connect = compact
      ? el('button', { class: 'connect-dot' }, '●')
      : el('button', { class: 'connect-button' });
    connect.addEventListener('click', () => void connectOrDisconnect());
    const box = symbolBox(compact);
    const dot = el('span', { class: 'market-dot' }, '●');
    const protocol = el('span', { class: 'market-protocol' });
    const level = el('span', { class: 'market-level' });
    const indicators = el('span', { class: 'market-indicators' }, dot, compact ? null : protocol, level);
    const borrow = el('span', { class: 'borrow-badge' });
    const aot = toggle('⊤', 'Always on top', () => props.onToggleAot());
    const layout = toggle('', '', () => props.onCycleLayout());
    const settings = el('button', { class: 'settings-button', title: 'Settings (Esc)' }, '⚙');
    settings.addEventListener('click', () => store.set({ configModalOpen: true }));

    refreshLocal = () => {
      const { brokerConnected, brokerStatus, brokerType } = store.state;
      connect.disabled = connecting;
      if (compact) {
        connect.title = brokerStatus;
        setClass(connect, 'positive', brokerConnected);
        setClass(connect, 'negative', !brokerConnected && brokerStatus.startsWith('Error'));
      } else {
        setText(connect, connecting ? '...' : brokerConnected ? 'Disconnect' : `Connect ${brokerLabel(brokerType)}`);
        setClass(connect, 'connected', brokerConnected);
      }
      setClass(aot, 'active', props.alwaysOnTop);
      const button = LAYOUT_BUTTON[props.layoutMode];
      setText(layout, button.glyph);
      layout.title = button.title;
    };
    watch(['brokerConnected', 'brokerStatus', 'brokerType'], () => refreshLocal());
    watch(['l2Symbol'], () => {
      const { l2Symbol } = store.state;
      box.placeholder = l2Symbol ?? (compact ? 'SYM' : 'Symbol...');
      setClass(box, 'has-symbol', l2Symbol !== null);
    });
    watch(['l2Symbol', 'l2Status', 'l2Connected', 'l2Protocol', 'dataLevel'], () => {
      const { l2Symbol, l2Status, l2Connected, l2Protocol, dataLevel } = store.state;
      setShown(indicators, l2Symbol !== null || l2Status !== 'Disconnected');
      dot.title = l2Status;
      dot.className = `market-dot ${marketDotState(l2Connected, l2Status)}`;
      setShown(protocol, l2Protocol !== null);
      setText(protocol, (l2Protocol ?? '').toUpperCase());
      setShown(level, dataLevel !== null);
      setText(level, (dataLevel ?? '').toUpperCase());
      setClass(level, 'positive', dataLevel === 'l2');
    });
    watch(['borrowStatus'], () => {
      const { borrowStatus } = store.state;
      setShown(borrow, borrowStatus !== null);
      setText(borrow, borrowStatus ?? '');
      setClass(borrow, 'etb', borrowStatus === 'ETB');
      setClass(borrow, 'htb', borrowStatus === 'HTB');
    });
    const symbolGroup = el('span', { class: 'symbol-group' }, box, indicators, borrow);

    if (compact) {
      root.replaceChildren(connect, symbolGroup, el('span', { class: 'spacer' }), aot, layout, settings);
      return;
    }
    const accounts = el('select', { class: 'account-select' });
    const showAccount = () => {
      const current = ordersAccount(store);
      if (current !== null && accounts.value !== current) accounts.value = current;
    };
    accounts.addEventListener('change', () => {
      const accountId = accounts.value;
      backend.call('switch_account', { accountId }).then(
        () => store.fetchShortLocateState(),
        (error) => {
          showAccount();
          showOrderError(store, `Account switch failed: ${errorText(error)}`);
        },
      );
    });
    const status = el('span', { class: 'broker-status', attrs: { 'data-field': 'brokerStatus' } });
    const company = el('span', { class: 'company-name muted' });
    const companyDot = el('span', { class: 'muted' }, '·');
    watch(['brokerConnected', 'brokerAccount', 'tradingState'], () => {
      const { brokerConnected, tradingState } = store.state;
      const list = brokerConnected && Array.isArray(tradingState?.accounts) ? tradingState.accounts : [];
      setShown(accounts, list.length > 1);
      const wanted = list.map((a) => `${a.id}\u0000${accountLabel(a)}`).join('\u0001');
      if (accounts.dataset.options !== wanted) {
        accounts.dataset.options = wanted;
        accounts.replaceChildren(...list.map((a) => el('option', { attrs: { value: a.id } }, accountLabel(a))));
      }
      showAccount();
    });
    watch(['brokerStatus', 'brokerConnected'], () => {
      const { brokerStatus, brokerConnected } = store.state;
      setCutText(status, brokerStatus);
      setClass(status, 'positive', brokerConnected);
      setClass(status, 'negative', brokerStatus.startsWith('Error'));
    });
    watch(['companyInfo'], () => {
      const info = store.state.companyInfo;
      setShown(company, info !== null);
      setShown(companyDot, info !== null);
      setCutText(company, info?.long_name ?? '');
    });
    symbolGroup.append(companyDot, company);
    root.replaceChildren(connect, accounts, status, symbolGroup, el('span', { class: 'spacer' }), aot, layout, settings);
  };

  build();
  host.append(root);
  backend.call('get_config').then(
    (config) => store.set({ brokerType: config?.broker_type ? config.broker_type : null }),
    () => {},
  );
  return {
    update(patch) {
      const relayout = patch.layoutMode !== undefined && patch.layoutMode !== props.layoutMode;
      props = { ...props, ...patch };
      if (relayout) build();
      else refreshLocal();
    },
    unmount() {
      for (const stop of watchers) stop();
      root.remove();
    },
  };
}
