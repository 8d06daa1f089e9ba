// A bar between two panes that sizes them by dragging. While a drag runs the whole page shows the resize
// pointer and selects no text, so neither flickers when the pointer outruns the bar.
import { el } from '../dom/element';

export type HandleDirection = 'horizontal' | 'vertical';

export interface DragHandleOptions {
  direction?: HandleDirection;
  onstart(): void;
  // The pointer's travel since the press, along the handle's direction.
  onresize(travel: number): void;
}

export function dragHandle(options: DragHandleOptions): HTMLElement {
  const direction = options.direction ?? 'horizontal';
  const cursor = direction === 'horizontal' ? 'col-resize' : 'row-resize';
  const handle = el('div', { class: `drag-handle ${direction}`, attrs: { 'data-handle': direction } });
  let from = 0;
  let ending: (() => void) | null = null;

  const end = () => {
    ending?.();
    ending = null;
  };

  handle.addEventListener('mousedown', (event) => {
    event.preventDefault();
    end();
    handle.classList.add('active');
    options.onstart();
    from = direction === 'horizontal' ? event.clientX : event.clientY;
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = cursor;
    body.userSelect = 'none';
    const move = (e: MouseEvent) => options.onresize((direction === 'horizontal' ? e.clientX : e.clientY) - from);
    // The handle may be taken out of the page mid-drag (a layout change): the drag ends with it.
    const gone = new MutationObserver(() => {
      if (!handle.isConnected) end();
    });
    gone.observe(document.body, { childList: true, subtree: true });
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', end);
    ending = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', end);
      gone.disconnect();
      handle.classList.remove('active');
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
    };
  });
  return handle;
}
