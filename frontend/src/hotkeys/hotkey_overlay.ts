// The list of hotkeys over the whole window: shown at start and on the help key. It lists the table as it is,
// then again once the configured bindings have been read, and goes away on the first key, a click, or its
// timeout. The view keeps counting it as shown until the fade-out is over, so the key that dismisses it never
// also runs its binding.
import './hotkey_overlay.css';
import type { HotkeyBinding } from '../bridge/contract';
import { el } from '../dom/element';
import { Lifetime, type Stop } from '../dom/lifetime';
import { bindingLabel, type BindingTable, isAppAction } from './bindings';
import { displayKey } from './key_combos';

export interface HotkeyOverlayOptions {
  table: BindingTable;
  loadBindings(): Promise<void>;
  // Waited for once the bindings are loaded: at start the window learns its splash timeout only after the
  // overlay is up, and a timeout guessed before then would be the wrong one.
  timeoutSecs(): number | Promise<number>;
  ondismissed(): void;
  fadeMs?: number;
}

export interface HotkeyOverlay {
  element: HTMLElement;
  dismiss(): void;
  // Gone at once, without the fade or `ondismissed`: the view it belongs to is taken down.
  close(): void;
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

  // The timeout, the fade and the key listener end with the overlay, or with its view.
  const life = new Lifetime();
  let dismissed = false;
  let stopTimeout: Stop = () => {};
  const dismiss = () => {
    if (dismissed) return;
    dismissed = true;
    stopTimeout();
    stopKeys();
    layer.classList.add('leaving');
    life.timeout(() => {
      layer.remove();
      life.end();
      options.ondismissed();
    }, options.fadeMs ?? 250);
  };
  const close = () => {
    dismissed = true;
    life.end();
    layer.remove();
  };

  render();
  parent.append(layer);
  layer.addEventListener('click', dismiss);
  const stopKeys = life.listen(window, 'keydown', dismiss, true);
  void options.loadBindings().then(async () => {
    if (dismissed) return;
    render();
    const secs = await options.timeoutSecs();
    if (dismissed) return;
    if (secs > 0) stopTimeout = life.timeout(dismiss, secs * 1000);
  });
  return { element: layer, dismiss, close };
}
