// What the main window arranges and opens: the layout, always-on-top, positions and orders, the order of the two
// market-data panes and the two panel windows. Only the layout and always-on-top outlive the page; the rest
// starts afresh with every page, so a restart always opens the plain arrangement.
import type { Backend } from '../bridge/contract';
import { Fields, type Unwatch } from '../store/reactive';
import {
  type LayoutMode,
  readAlwaysOnTop,
  readLayout,
  STORAGE_KEYS,
  type TextStorage,
  writeFlag,
  writeLayout,
} from '../store/stored_settings';

export interface MainViewFlags {
  layout: LayoutMode;
  alwaysOnTop: boolean;
  positionsShown: boolean;
  depthOnTop: boolean;
  detachedOpen: boolean;
  locatorOpen: boolean;
}

const NEXT_LAYOUT: Record<LayoutMode, LayoutMode> = { compact: 'standard', standard: 'wide', wide: 'compact' };

export const nextLayout = (layout: LayoutMode): LayoutMode => NEXT_LAYOUT[layout];

export interface MainViewStateDeps {
  backend: Backend;
  storage: TextStorage | undefined;
  setAlwaysOnTop: (on: boolean) => Promise<void>;
}

export class MainViewState {
  readonly fields: Fields<MainViewFlags>;

  constructor(private readonly deps: MainViewStateDeps) {
    this.fields = new Fields<MainViewFlags>({
      layout: readLayout(deps.storage),
      alwaysOnTop: readAlwaysOnTop(deps.storage),
      positionsShown: false,
      depthOnTop: true,
      detachedOpen: false,
      locatorOpen: false,
    });
  }

  get flags(): Readonly<MainViewFlags> {
    return this.fields.current;
  }

  watch(keys: readonly (keyof MainViewFlags)[], fn: () => void): Unwatch {
    return this.fields.watch(keys, fn);
  }

  cycleLayout(): void {
    const layout = nextLayout(this.flags.layout);
    this.fields.set({ layout });
    writeLayout(this.deps.storage, layout);
  }

  toggleAlwaysOnTop(): void {
    const on = !this.flags.alwaysOnTop;
    this.fields.set({ alwaysOnTop: on });
    writeFlag(this.deps.storage, STORAGE_KEYS.alwaysOnTop, on);
    this.deps.setAlwaysOnTop(on).catch((error) => console.error('always on top failed:', error));
  }

  // At start: the stored state asks for it.
  applyStoredAlwaysOnTop(): void {
    if (!this.flags.alwaysOnTop) return;
    this.deps.setAlwaysOnTop(true).catch((error) => console.error('always on top failed:', error));
  }

  togglePositions(): void {
    this.fields.set({ positionsShown: !this.flags.positionsShown });
  }

  swapPanes(): void {
    this.fields.set({ depthOnTop: !this.flags.depthOnTop });
  }

  toggleDetached(): void {
    this.togglePanel('detachedOpen', 'open_detached_panel', 'close_detached_panel');
  }

  toggleLocator(): void {
    this.togglePanel('locatorOpen', 'open_locator_panel', 'close_locator_panel');
  }

  // The flag follows what the view asked for, not the answer: the panel's own closed event corrects it.
  private togglePanel(
    flag: 'detachedOpen' | 'locatorOpen',
    open: 'open_detached_panel' | 'open_locator_panel',
    close: 'close_detached_panel' | 'close_locator_panel',
  ): void {
    const { backend } = this.deps;
    const failed = (cmd: string) => (error: unknown) => console.error(`${cmd} failed:`, error);
    if (this.flags[flag]) {
      this.fields.set({ [flag]: false });
      backend.call(close).catch(failed(close));
    } else {
      this.fields.set({ [flag]: true });
      backend.call(open, { alwaysOnTop: this.flags.alwaysOnTop }).catch(failed(open));
    }
  }

  // The user closed a panel's window.
  followPanelClosing(): Unwatch {
    const stops = [
      this.deps.backend.on('detached-panel-closed', () => this.fields.set({ detachedOpen: false })),
      this.deps.backend.on('locator-panel-closed', () => this.fields.set({ locatorOpen: false })),
    ];
    return () => {
      for (const stop of stops) stop();
    };
  }
}
