import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PhysicalPosition, PhysicalSize } from '../bridge/bridge';
import { FakeBackend, settle } from '../testing/fake_backend';
import { MemoryStorage } from '../testing/memory_storage';
import { takeDown, takeDownAfterTest } from '../testing/teardown';
import { mainPanes } from './main_panes';
import { MainViewState } from './main_view_state';
import { draggedSize, type PaneSide, type PaneSize } from './pane_sizes';
import { followGeometry, type GeometryWindow, ontoScreen, restoreGeometry } from './window_geometry';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  takeDown();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('dragging a pane size', () => {
  it.each<[string, PaneSize, number, number, PaneSide, number]>([
    ['time and sales below the divider, 50 px down', 'timeAndSales', 400, 50, -1, 350],
    ['time and sales above the divider, 50 px down', 'timeAndSales', 400, 50, 1, 450],
    ['the right column, 500 px left, stops at its maximum', 'rightColumn', 380, -500, -1, 800],
    ['the right column, far right, stops at its minimum', 'rightColumn', 380, 400, -1, 280],
    ['positions in the standard left panel', 'positions', 160, 40, 1, 200],
    ['the compact book block, whose handle is above it', 'positions', 160, 40, -1, 120],
    ['inner positions to their minimum', 'innerPositions', 80, -100, 1, 40],
    ['the wide bottom block to its maximum', 'wideBottom', 180, -1000, -1, 400],
    ['wide time and sales', 'wideTimeAndSales', 380, 30, -1, 350],
  ])('%s', (_, size, start, travel, side, expected) => {
    expect(draggedSize(size, start, travel, side)).toBe(expected);
  });
});

function rig(stored: Record<string, string> = {}) {
  const storage = new MemoryStorage();
  for (const [k, v] of Object.entries(stored)) storage.setItem(k, v);
  const backend = new FakeBackend()
    .answer('open_detached_panel', () => null)
    .answer('close_detached_panel', () => null)
    .answer('open_locator_panel', () => null)
    .answer('close_locator_panel', () => null);
  const onTop: boolean[] = [];
  const view = new MainViewState({ backend, storage, setAlwaysOnTop: async (on) => void onTop.push(on) });
  const contents = {
    level2: document.createElement('div'),
    timeAndSales: document.createElement('div'),
    positions: document.createElement('div'),
    orders: document.createElement('div'),
  };
  const panes = takeDownAfterTest(mainPanes(view, contents));
  document.body.replaceChildren(panes.element);
  return { storage, backend, view, panes, contents, onTop };
}

// The arrangement as nested names: frames by pane name, handles by direction, blocks by their class.
function shape(node: Element): unknown {
  const pane = node.getAttribute('data-pane');
  if (pane) return pane;
  const handle = node.getAttribute('data-handle');
  if (handle) return handle === 'horizontal' ? '|' : '-';
  if (node.classList.contains('pane-divider')) return '⇅-';
  return [...node.children].map(shape);
}

describe('the arrangement of the panes', () => {
  it('shows each layout as laid out, with positions and orders only while shown and the panel closed', () => {
    const { view, panes } = rig();
    const arrangement = () => [panes.element.dataset.panes, shape(panes.element)];
    expect(arrangement()).toEqual(['standard', [[['level2', '⇅-', 'tas']]]]);
    view.togglePositions();
    expect(arrangement()).toEqual(['standard', [['positions', '-', 'orders'], '|', [['level2', '⇅-', 'tas']]]]);
    view.toggleDetached();
    expect(arrangement()).toEqual(['top-row', [['level2', '|', 'tas']]]);
    view.cycleLayout();
    expect(arrangement()).toEqual(['top-row', [['level2', '|', 'tas']]]);
    view.toggleDetached();
    expect(arrangement()).toEqual(['top-row', [['level2', '|', 'tas'], '-', ['positions', '-', 'orders']]]);
    view.cycleLayout();
    expect(arrangement()).toEqual(['compact', [['level2', '⇅-', 'tas'], '-', ['positions', '-', 'orders']]]);
    view.toggleDetached();
    expect(arrangement()).toEqual(['compact', [['level2', '⇅-', 'tas']]]);
  });

  it('brings the standard arrangement back when the panel window is closed by the user', () => {
    const { view, panes, backend } = rig();
    view.followPanelClosing();
    view.togglePositions();
    view.toggleDetached();
    expect(backend.calls).toEqual([{ cmd: 'open_detached_panel', args: { alwaysOnTop: false } }]);
    backend.emit('detached-panel-closed', null);
    expect(panes.element.dataset.panes).toBe('standard');
    view.toggleDetached();
    expect(backend.commands()).toEqual(['open_detached_panel', 'open_detached_panel']);
  });

  it('swaps the market-data panes without changing their sizes, and keeps their contents', () => {
    const { view, panes, contents } = rig();
    panes.sizes.set({ timeAndSales: 333 });
    view.swapPanes();
    expect(shape(panes.element)).toEqual([[['tas', '⇅-', 'level2']]]);
    const tas = panes.element.querySelector<HTMLElement>('[data-pane="tas"]')!;
    expect([tas.style.height, tas.firstChild]).toEqual(['333px', contents.timeAndSales]);
  });

  it('sizes a pane by dragging its handle, within its limits, and ends the drag on release', () => {
    const { view, panes } = rig();
    view.togglePositions();
    const handle = panes.element.querySelector<HTMLElement>(':scope > [data-handle="horizontal"]')!;
    handle.dispatchEvent(new MouseEvent('mousedown', { clientX: 1000, bubbles: true, cancelable: true }));
    expect(document.body.style.cursor).toBe('col-resize');
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 950 }));
    expect(panes.element.querySelector<HTMLElement>('.right-column')!.style.width).toBe('430px');
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 500 }));
    expect(panes.sizes.current.rightColumn).toBe(800);
    window.dispatchEvent(new MouseEvent('mouseup'));
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 1000 }));
    expect([panes.sizes.current.rightColumn, document.body.style.cursor]).toEqual([800, '']);

    // Below the divider, the time-and-sales pane shrinks as the divider goes down.
    const divider = panes.element.querySelector<HTMLElement>('.pane-divider [data-handle]')!;
    divider.dispatchEvent(new MouseEvent('mousedown', { clientY: 300, bubbles: true }));
    window.dispatchEvent(new MouseEvent('mousemove', { clientY: 350 }));
    window.dispatchEvent(new MouseEvent('mouseup'));
    expect(panes.sizes.current.timeAndSales).toBe(350);
  });

  it('ends a drag whose handle a layout change took away', async () => {
    const { view, panes } = rig();
    view.togglePositions();
    const handle = panes.element.querySelector<HTMLElement>(':scope > [data-handle="horizontal"]')!;
    handle.dispatchEvent(new MouseEvent('mousedown', { clientX: 1000, bubbles: true, cancelable: true }));
    view.cycleLayout();
    await settle();
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 900 }));
    expect([panes.sizes.current.rightColumn, document.body.style.cursor, document.body.style.userSelect]).toEqual([380, '', '']);
  });
});

describe('the layout and always-on-top across restarts', () => {
  it.each([
    [{ 'orvane2-layout': 'wide' }, 'wide'],
    [{ 'orvane2-layout': 'tiny', 'orvane2-compact': 'true' }, 'compact'],
    [{}, 'standard'],
  ])('starts from %o as %s', (stored, layout) => {
    expect(rig(stored).view.flags.layout).toBe(layout);
  });

  it('applies a stored always-on-top at start, and opens the panels with the current state', async () => {
    const { view, onTop, backend, storage } = rig({ 'orvane2-aot': 'true' });
    view.applyStoredAlwaysOnTop();
    view.toggleLocator();
    view.toggleAlwaysOnTop();
    view.toggleDetached();
    await settle();
    expect(onTop).toEqual([true, false]);
    expect(storage.getItem('orvane2-aot')).toBe('false');
    expect(backend.calls).toEqual([
      { cmd: 'open_locator_panel', args: { alwaysOnTop: true } },
      { cmd: 'open_detached_panel', args: { alwaysOnTop: false } },
    ]);
  });
});

class FakeWindow implements GeometryWindow {
  size: PhysicalSize = { width: 1400, height: 800 };
  position: PhysicalPosition = { x: 0, y: 0 };
  readonly applied: string[] = [];
  private resized = new Set<(s: PhysicalSize) => void>();
  private moved = new Set<(p: PhysicalPosition) => void>();
  setSize = async (s: PhysicalSize) => {
    this.applied.push(`size ${s.width}x${s.height}`);
    this.size = s;
  };
  setPosition = async (p: PhysicalPosition) => {
    this.applied.push(`move ${p.x},${p.y}`);
    this.position = p;
  };
  innerSize = async () => this.size;
  outerPosition = async () => this.position;
  onResized = (h: (s: PhysicalSize) => void) => (this.resized.add(h), () => void this.resized.delete(h));
  onMoved = (h: (p: PhysicalPosition) => void) => (this.moved.add(h), () => void this.moved.delete(h));
  move(p: PhysicalPosition) {
    this.position = p;
    for (const h of this.moved) h(p);
  }
}

describe('the window geometry', () => {
  const screen = { x: 0, y: 0, width: 1920, height: 1080 };

  it.each([
    ['fits as saved', { size: { width: 1200, height: 700 }, position: { x: 100, y: 50 } }, { size: { width: 1200, height: 700 }, position: { x: 100, y: 50 } }],
    ['off to the right of a smaller screen', { size: { width: 1200, height: 700 }, position: { x: 2500, y: 50 } }, { size: { width: 1200, height: 700 }, position: { x: 720, y: 50 } }],
    ['above and left of the screen', { size: { width: 800, height: 600 }, position: { x: -900, y: -40 } }, { size: { width: 800, height: 600 }, position: { x: 0, y: 0 } }],
    ['larger than the screen', { size: { width: 2560, height: 1440 }, position: { x: 10, y: 10 } }, { size: { width: 1920, height: 1080 }, position: { x: 0, y: 0 } }],
    ['a place without a size', { position: { x: 5000, y: 5000 } }, { position: { x: 520, y: 280 } }],
  ])('a saved geometry that %s', (_, saved, expected) => {
    expect(ontoScreen(saved, screen, { width: 1400, height: 800 })).toEqual(expected);
  });

  it('restores size and place, only moves for a width of 0, and ignores unreadable text', async () => {
    const cases: [string, string[]][] = [
      ['{"width":1200,"height":700,"x":30,"y":40}', ['size 1200x700', 'move 30,40']],
      ['{"width":0,"height":700,"x":30,"y":40}', ['move 30,40']],
      ['{"width":1200,"height":700}', ['size 1200x700']],
      ['not json', []],
    ];
    for (const [text, applied] of cases) {
      const storage = new MemoryStorage();
      storage.setItem('orvane2-window-geo', text);
      const win = new FakeWindow();
      await restoreGeometry(win, storage, screen);
      expect(win.applied, text).toEqual(applied);
    }
  });

  it('stores the geometry once, 500 ms after the window stops moving', async () => {
    vi.useFakeTimers();
    const storage = new MemoryStorage();
    const writes = vi.spyOn(storage, 'setItem');
    const win = new FakeWindow();
    takeDownAfterTest(followGeometry(win, storage));
    for (let x = 0; x < 20; x += 1) {
      win.move({ x: x * 10, y: 5 });
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(writes).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(400);
    expect(writes).toHaveBeenCalledTimes(1);
    expect(JSON.parse(storage.getItem('orvane2-window-geo')!)).toEqual({ width: 1400, height: 800, x: 190, y: 5 });
  });
});
