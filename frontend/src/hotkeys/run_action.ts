// What each action of a hotkey does in the main window. Trading goes through the trade actions of the order
// bar, so a hotkey and the bar price and size an order the same way.
import type { Backend, HotkeyBinding } from '../bridge/contract';
import type { MainViewState } from '../layout/main_view_state';
import { readLastSymbol, type TextStorage } from '../store/stored_settings';
import type { WindowStore } from '../store/window_store';

export type OrderActionName = 'limit_buy' | 'limit_sell' | 'market_buy' | 'market_sell';
export type CloseActionName = 'close_position' | 'close_half';

export interface TradeActions {
  orderAction(action: OrderActionName, binding: HotkeyBinding): unknown;
  closeAction(action: CloseActionName): unknown;
  // The close type and offset, read at start and after each closing of the settings dialog.
  loadCloseSettings?(): Promise<void>;
}

export interface ActionContext {
  store: WindowStore;
  backend: Backend;
  view: MainViewState;
  trade: TradeActions;
  storage: TextStorage | undefined;
  showOverlay(): void;
  schedule?: (fn: () => void, ms: number) => void;
}

const logFailure = (cmd: string) => (error: unknown) => console.error(`${cmd} failed:`, error);

function connect(ctx: ActionContext): void {
  const { store, backend } = ctx;
  if (store.state.brokerConnected) return;
  const symbol = store.state.l2Symbol ?? readLastSymbol(ctx.storage);
  if (symbol && !store.state.l2Connected) backend.call('connect_l1', { symbol }).catch(logFailure('connect_l1'));
  void store.connectBroker();
}

function toggleDebug(ctx: ActionContext): void {
  const { store } = ctx;
  const schedule = ctx.schedule ?? ((fn, ms) => void store.later(fn, ms));
  ctx.backend.call('toggle_debug').then(
    (answer) => {
      store.set({ depthStatus: answer.enabled ? `Debug ON → ${answer.log_file}` : 'Debug OFF' });
      schedule(() => {
        if (store.state.depthStatus?.startsWith('Debug')) store.set({ depthStatus: null });
      }, 3000);
    },
    logFailure('toggle_debug'),
  );
}

export function runAction(ctx: ActionContext, action: string, binding: HotkeyBinding): void {
  const { store, backend, view } = ctx;
  const connected = store.state.brokerConnected;
  switch (action) {
    case 'connect':
      return connect(ctx);
    case 'disconnect':
      if (connected) store.disconnectBroker();
      return;
    case 'refresh':
      if (connected) backend.call('refresh').catch(logFailure('refresh'));
      return;
    case 'toggle_orders':
      return view.togglePositions();
    case 'toggle_locates':
      return view.toggleLocator();
    case 'toggle_detached':
      return view.toggleDetached();
    case 'toggle_compact':
      return view.cycleLayout();
    case 'toggle_aot':
      return view.toggleAlwaysOnTop();
    case 'help':
      return ctx.showOverlay();
    case 'config':
      store.set({ configModalOpen: !store.state.configModalOpen });
      return;
    case 'close':
      backend.call('close_window').catch(logFailure('close_window'));
      return;
    case 'limit_buy':
    case 'limit_sell':
    case 'market_buy':
    case 'market_sell':
      void ctx.trade.orderAction(action, binding);
      return;
    case 'close_position':
    case 'close_half':
      void ctx.trade.closeAction(action);
      return;
    case 'toggle_depth': {
      const { l2Symbol, l2Connected, dataLevel } = store.state;
      if (!l2Symbol || !l2Connected) return;
      const cmd = dataLevel === 'l2' ? 'toggle_depth_off' : 'toggle_depth_on';
      backend.call(cmd).catch(logFailure(cmd));
      return;
    }
    case 'toggle_debug':
      return toggleDebug(ctx);
    default:
      // Actions without an effect here (fill_half_bp, fill_full_bp, unknown names) are bound but do nothing.
      return;
  }
}
