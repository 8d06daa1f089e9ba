// The panes of the main window in its three layouts. The pane contents (the level-2 pane, time and sales,
// positions, orders) are built once by the main view and only moved between arrangements, so a layout change
// keeps what they show; the frames around them and the handles are made afresh for each arrangement.
import './main_panes.css';
import { el } from '../dom/element';
import { Fields } from '../store/reactive';
import { dragHandle, type HandleDirection } from './drag_handle';
import type { MainViewState } from './main_view_state';
import { draggedSize, initialPaneSizes, type PaneSide, type PaneSize, type PaneSizes } from './pane_sizes';

export interface PaneContents {
  level2: HTMLElement;
  timeAndSales: HTMLElement;
  positions: HTMLElement;
  orders: HTMLElement;
}

interface Sized {
  node: HTMLElement;
  size: PaneSize;
  dimension: 'width' | 'height';
}

export function mainPanes(
  view: MainViewState,
  contents: PaneContents,
): { element: HTMLElement; sizes: Fields<PaneSizes>; dispose(): void } {
  const sizes = new Fields<PaneSizes>(initialPaneSizes());
  const root = el('div', { class: 'main-panes', attrs: { 'data-panes': '' } });
  let sized: Sized[] = [];

  const applySizes = () => {
    for (const { node, size, dimension } of sized) node.style[dimension] = `${sizes.current[size]}px`;
  };

  const frame = (name: string, content: HTMLElement, size?: PaneSize, dimension: 'width' | 'height' = 'height') => {
    const node = el('div', { class: `layout-pane layout-pane-${name}`, attrs: { 'data-pane': name } }, content);
    if (size) sized.push({ node, size, dimension });
    else node.classList.add('pane-free');
    return node;
  };

  const handle = (direction: HandleDirection, size: PaneSize, side: PaneSide) => {
    let start = 0;
    return dragHandle({
      direction,
      onstart: () => {
        start = sizes.current[size];
      },
      onresize: (travel) => sizes.set({ [size]: draggedSize(size, start, travel, side) }),
    });
  };

  // Depth and time and sales one above the other, with the swap button on the divider.
  const marketDataBlock = () => {
    const depthOnTop = view.flags.depthOnTop;
    const swap = el('button', { class: 'swap-button', title: 'Swap panes', attrs: { type: 'button' } }, '\u21C5');
    swap.addEventListener('click', () => view.swapPanes());
    const divider = el('div', { class: 'pane-divider' }, swap, handle('vertical', 'timeAndSales', depthOnTop ? -1 : 1));
    const level2 = frame('level2', contents.level2);
    const tas = frame('tas', contents.timeAndSales, 'timeAndSales');
    return el('div', { class: 'market-data-block column' }, ...(depthOnTop ? [level2, divider, tas] : [tas, divider, level2]));
  };

  // Positions over orders, the positions at `size`.
  const bookBlock = (name: string, outer: PaneSize | null, inner: PaneSize, innerSide: PaneSide) => {
    const block = el(
      'div',
      { class: `book-block column ${name}` },
      frame('positions', contents.positions, inner),
      handle('vertical', inner, innerSide),
      frame('orders', contents.orders),
    );
    if (outer) sized.push({ node: block, size: outer, dimension: 'height' });
    return block;
  };

  const arrange = () => {
    sized = [];
    const { layout, positionsShown, detachedOpen } = view.flags;
    const book = positionsShown && !detachedOpen;
    let children: HTMLElement[];
    let arrangement: string;
    if (layout === 'compact') {
      arrangement = 'compact';
      children = [marketDataBlock()];
      if (book) children.push(handle('vertical', 'positions', -1), bookBlock('compact-book', 'positions', 'innerPositions', 1));
    } else if (layout === 'wide' || detachedOpen) {
      arrangement = 'top-row';
      const top = el(
        'div',
        { class: 'top-row row' },
        frame('level2', contents.level2),
        handle('horizontal', 'wideTimeAndSales', -1),
        frame('tas', contents.timeAndSales, 'wideTimeAndSales', 'width'),
      );
      children = [top];
      if (layout === 'wide' && book) {
        children.push(handle('vertical', 'wideBottom', -1), bookBlock('wide-bottom', 'wideBottom', 'innerPositions', 1));
      }
    } else {
      arrangement = 'standard';
      const right = el('div', { class: 'right-column column' }, marketDataBlock());
      if (positionsShown) {
        sized.push({ node: right, size: 'rightColumn', dimension: 'width' });
        const left = bookBlock('left-panel', null, 'positions', 1);
        children = [left, handle('horizontal', 'rightColumn', -1), right];
      } else {
        right.classList.add('pane-free');
        children = [right];
      }
    }
    root.className = `main-panes ${arrangement === 'standard' ? 'row' : 'column'}`;
    root.dataset.panes = arrangement;
    root.replaceChildren(...children);
    applySizes();
  };

  const unwatch = [
    view.watch(['layout', 'positionsShown', 'detachedOpen', 'depthOnTop'], arrange),
    sizes.watch(Object.keys(sizes.current) as PaneSize[], applySizes),
  ];
  return {
    element: root,
    sizes,
    dispose: () => {
      for (const stop of unwatch) stop();
      // A drag still running ends with its handle, which leaves the page here.
      root.replaceChildren();
    },
  };
}
