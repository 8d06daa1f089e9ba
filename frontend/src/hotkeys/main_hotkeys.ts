// The main window's keyboard: the binding table, the key handler and the overlay, wired to what the actions
// do. Only the main window has hotkeys.
import type { Backend } from '../bridge/contract';
import type { MainViewState } from '../layout/main_view_state';
import type { TextStorage } from '../store/stored_settings';
import type { WindowStore } from '../store/window_store';
import { BindingTable } from './bindings';
import { type HotkeyOverlay, showHotkeyOverlay } from './hotkey_overlay';
import { installKeyHandler } from './key_handler';
import { runAction, type TradeActions } from './run_action';

export interface MainHotkeysDeps {
  store: WindowStore;
  backend: Backend;
  view: MainViewState;
  trade: TradeActions;
  storage: TextStorage | undefined;
  overlayParent: HTMLElement;
  splashTimeoutSecs(): number | Promise<number>;
  keyTarget?: Window;
}

export interface MainHotkeys {
  table: BindingTable;
  loadBindings(): Promise<void>;
  showOverlay(): void;
  overlayShown(): boolean;
  dispose(): void;
}

export function mainHotkeys(deps: MainHotkeysDeps): MainHotkeys {
  const table = new BindingTable();
  let overlay: HotkeyOverlay | null = null;
  const loadBindings = () => table.load(deps.backend);

  const showOverlay = () => {
    if (overlay) return;
    overlay = showHotkeyOverlay(deps.overlayParent, {
      table,
      loadBindings,
      timeoutSecs: deps.splashTimeoutSecs,
      ondismissed: () => {
        overlay = null;
      },
    });
  };

  const context = { ...deps, showOverlay };
  const unlisten = installKeyHandler(deps.keyTarget ?? window, {
    store: deps.store,
    backend: deps.backend,
    table,
    overlayShown: () => overlay !== null,
    run: (action, binding) => runAction(context, action, binding),
  });
  return {
    table,
    loadBindings,
    showOverlay,
    overlayShown: () => overlay !== null,
    dispose: () => {
      unlisten();
      overlay?.close();
      overlay = null;
    },
  };
}
