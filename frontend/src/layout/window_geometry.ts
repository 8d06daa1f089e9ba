// The main window's size and place across restarts, in physical pixels. A saved place may lie off the screen
// since (a monitor unplugged, a lower resolution): such a window is brought back so that it shows whole, or as
// much of it as the screen holds.
import type { PhysicalPosition, PhysicalSize, Unlisten } from '../bridge/bridge';
import {
  readWindowGeometry,
  type TextStorage,
  type WindowGeometry,
  writeWindowGeometry,
} from '../store/stored_settings';

export interface ScreenArea {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface GeometryWindow {
  setSize(size: PhysicalSize): Promise<void>;
  setPosition(position: PhysicalPosition): Promise<void>;
  innerSize(): Promise<PhysicalSize>;
  outerPosition(): Promise<PhysicalPosition>;
  onResized(handler: (size: PhysicalSize) => void): Unlisten;
  onMoved(handler: (position: PhysicalPosition) => void): Unlisten;
}

export const SAVE_DELAY_MS = 500;

// The geometry to apply: the size no larger than the screen, the place so that the window lies on it. The
// size is the window's inner size; the frame around it is not known here, so the fit may be off by the frame.
// `current` is the window's size now, which counts when none was saved.
export function ontoScreen(saved: WindowGeometry, screen: ScreenArea | null, current?: PhysicalSize): WindowGeometry {
  if (!screen || screen.width <= 0 || screen.height <= 0) return saved;
  const out: WindowGeometry = {};
  if (saved.size) {
    out.size = { width: Math.min(saved.size.width, screen.width), height: Math.min(saved.size.height, screen.height) };
  }
  if (saved.position) {
    const width = Math.min(out.size?.width ?? current?.width ?? 0, screen.width);
    const height = Math.min(out.size?.height ?? current?.height ?? 0, screen.height);
    const clamp = (v: number, lo: number, span: number) => Math.max(lo, Math.min(v, lo + Math.max(0, span)));
    out.position = {
      x: clamp(saved.position.x, screen.x, screen.width - width),
      y: clamp(saved.position.y, screen.y, screen.height - height),
    };
  }
  return out;
}

// The screen the page is on, in physical pixels.
export function pageScreen(scaleFactor: number): ScreenArea | null {
  const s = window.screen as Screen & { availLeft?: number; availTop?: number };
  if (!s || !(s.availWidth > 0) || !(s.availHeight > 0)) return null;
  const f = scaleFactor > 0 ? scaleFactor : 1;
  return {
    x: Math.round((s.availLeft ?? 0) * f),
    y: Math.round((s.availTop ?? 0) * f),
    width: Math.round(s.availWidth * f),
    height: Math.round(s.availHeight * f),
  };
}

export async function restoreGeometry(
  win: GeometryWindow,
  storage: TextStorage | undefined,
  screen: ScreenArea | null,
): Promise<void> {
  const saved = readWindowGeometry(storage);
  const current = saved.position && !saved.size ? await win.innerSize().catch(() => undefined) : undefined;
  const geometry = ontoScreen(saved, screen, current);
  if (geometry.size) await win.setSize(geometry.size).catch((error) => console.error('set_size failed:', error));
  if (geometry.position) {
    await win.setPosition(geometry.position).catch((error) => console.error('set_position failed:', error));
  }
}

// Every resize or move restarts the delay; when it runs out the window's geometry is read and stored once.
export function followGeometry(win: GeometryWindow, storage: TextStorage | undefined, delayMs = SAVE_DELAY_MS): Unlisten {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const save = async () => {
    timer = undefined;
    try {
      const [size, position] = await Promise.all([win.innerSize(), win.outerPosition()]);
      writeWindowGeometry(storage, { width: size.width, height: size.height, x: position.x, y: position.y });
    } catch {
      // The next movement saves again.
    }
  };
  const restart = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => void save(), delayMs);
  };
  const unResized = win.onResized(restart);
  const unMoved = win.onMoved(restart);
  return () => {
    if (timer !== undefined) clearTimeout(timer);
    unResized();
    unMoved();
  };
}
