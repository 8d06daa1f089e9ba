// The list of hotkeys over the whole window: shown at start and on the help key. It lists the table as it is,
// then again once the configured bindings have been read, and goes away on the first key, a click, or its
// timeout. The view keeps counting it as shown until the fade-out is over, so the key that dismisses it never
// also runs its binding.
import './hotkey_overlay.css';
import type { HotkeyBinding } from '../bridge/contract';
import { el } from '../dom/element';
import { bindingLabel, type BindingTable, isAppAction } from './bindings';
import { displayKey } from './key_combos';

export interface HotkeyOverlayOptions {
  table: BindingTable;
  loadBindings(): Promise<void>;
  // Read once the bindings are loaded: the splash timeout may arrive meanwhile.
  timeoutSecs(): number;
  ondismissed(): void;
  fadeMs?: number;
}

export interface HotkeyOverlay {
  element: HTMLElement;
  dismiss(): void;
}

function entry(key: string, label: string): HTMLElement {
  return el('div', { class: 'hotkey-entry' }, el('span', { class: 'hotkey-chip' }, key), el('span', { class: 'hotkey-label' }, label));
}

function columns(table: BindingTable): HTMLElement {
  const all = table.entries();
  const app = all.filter(([, b]) => isAppAction(b.action)).sort(([a], [b]) => a.localeCompare(b));
  const trading = all.filter(([, b]) => !isAppAction(b.action));
  const row = ([key, binding]: [string, HotkeyBinding]) => entry(displayKey(key), bindingLabel(binding));
  return el(
    'div',
    { class: 'hotkey-columns' },
    el(
      'div',
      { class: 'hotkey-column', attrs: { 'data-column': 'app' } },
      el('div', { class: 'hotkey-column-title' }, 'App'),
      entry('Esc', 'Settings'),
      entry('Ctrl+w', 'Close window'),
      ...app.map(row),
    ),
    el(
      'div',
      { class: 'hotkey-column', attrs: { 'data-column': 'trading' } },
      el('div', { class: 'hotkey-column-title' }, 'Trading'),
      ...(trading.length > 0 ? trading.map(row) : [el('div', { class: 'hotkey-none' }, 'No trading hotkeys configured')]),
    ),
  );
}

export function showHotkeyOverlay(parent: HTMLElement, options: HotkeyOverlayOptions): HotkeyOverlay {
  const list = el('div', {});
  const box = el(
    'div',
    { class: 'hotkey-box' },
    el('div', { class: 'hotkey-title' }, 'Orvane2 Hotkeys'),
    list,
    el('div', { class: 'hotkey-footer' }, 'Press any key to dismiss'),
  );
  const layer = el('div', { class: 'hotkey-overlay', attrs: { 'data-overlay': 'hotkeys' } }, box);
  const render = () => list.replaceChildren(columns(options.table));

  let dismissed = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const dismiss = () => {
    if (dismissed) return;
    dismissed = true;
    if (timer !== undefined) clearTimeout(timer);
    window.removeEventListener('keydown', dismiss, true);
    layer.classList.add('leaving');
    setTimeout(() => {
      layer.remove();
      options.ondismissed();
    }, options.fadeMs ?? 250);
  };

  render();
  parent.append(layer);
  layer.addEventListener('click', dismiss);
  window.addEventListener('keydown', dismiss, true);
  void options.loadBindings().then(() => {
    if (dismissed) return;
    render();
    const secs = options.timeoutSecs();
    if (secs > 0) timer = setTimeout(dismiss, secs * 1000);
  });
  return { element: layer, dismiss };
}
