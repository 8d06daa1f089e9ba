// Key presses of the main window. A key the user holds down fires its binding once: the keyboard's auto-repeat
// would otherwise send one order per repeat. The browser's repeat flag is not trusted alone; keys seen going
// down and not yet up count as held too, and losing the focus forgets them (their key-up never arrives).
import type { Backend, HotkeyBinding } from '../bridge/contract';
import type { WindowStore } from '../store/window_store';
import type { BindingTable } from './bindings';
import { comboOf } from './key_combos';

export interface KeyHandlerDeps {
  store: WindowStore;
  backend: Backend;
  table: BindingTable;
  overlayShown(): boolean;
  run(action: string, binding: HotkeyBinding): void;
}

const isFormField = (target: EventTarget | null): boolean =>
  target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;

const physicalKey = (event: KeyboardEvent): string => event.code || event.key;

export function installKeyHandler(target: Window, deps: KeyHandlerDeps): () => void {
  const held = new Set<string>();

  const down = (event: KeyboardEvent) => {
    const physical = physicalKey(event);
    const repeated = event.repeat || held.has(physical);
    held.add(physical);

    if (event.ctrlKey && (event.key === 'w' || event.key === 'W')) {
      event.preventDefault();
      deps.backend.call('close_window').catch((error) => console.error('close_window failed:', error));
      return;
    }
    if (event.key === 'Escape') {
      deps.store.set({ configModalOpen: !deps.store.state.configModalOpen });
      return;
    }
    if (isFormField(event.target) || deps.store.state.configModalOpen || deps.overlayShown()) return;
    const binding = deps.table.get(comboOf(event));
    if (!binding) return;
    event.preventDefault();
    if (repeated) return;
    deps.run(binding.action, binding);
  };
  const up = (event: KeyboardEvent) => {
    held.delete(physicalKey(event));
  };
  const forget = () => held.clear();

  target.addEventListener('keydown', down);
  target.addEventListener('keyup', up);
  target.addEventListener('blur', forget);
  return () => {
    target.removeEventListener('keydown', down);
    target.removeEventListener('keyup', up);
    target.removeEventListener('blur', forget);
  };
}
