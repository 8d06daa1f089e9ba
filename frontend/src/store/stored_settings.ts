// What the page keeps in the web view's local storage, which the three windows share. Every value is text and
// may have been written by an older build or by hand, so each reader takes only the values it knows and falls
// back to its default; a storage that refuses access counts as empty.
export interface TextStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export const STORAGE_KEYS = {
  showExchanges: 'orvane2-show-exchanges',
  showPriceColors: 'orvane2-show-price-colors',
  l2Stats: 'orvane2-l2-stats',
  layout: 'orvane2-layout',
  compact: 'orvane2-compact',
  alwaysOnTop: 'orvane2-aot',
  windowGeometry: 'orvane2-window-geo',
  lastSymbol: 'orvane2-last-symbol',
} as const;

export type LayoutMode = 'compact' | 'standard' | 'wide';

export interface WindowGeometry {
  size?: { width: number; height: number };
  position?: { x: number; y: number };
}

export function pageStorage(): TextStorage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

function read(storage: TextStorage | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(storage: TextStorage | undefined, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // A full or refused storage loses the setting, not the page.
  }
}

export const readShowExchanges = (s?: TextStorage) => read(s, STORAGE_KEYS.showExchanges) !== 'false';
export const readShowPriceColors = (s?: TextStorage) => read(s, STORAGE_KEYS.showPriceColors) === 'true';
export const readShowL2Stats = (s?: TextStorage) => read(s, STORAGE_KEYS.l2Stats) !== 'false';
export const readAlwaysOnTop = (s?: TextStorage) => read(s, STORAGE_KEYS.alwaysOnTop) === 'true';

export function writeFlag(storage: TextStorage | undefined, key: string, on: boolean): void {
  write(storage, key, on ? 'true' : 'false');
}

// The older "orvane2-compact" only counts while "orvane2-layout" holds none of the three layouts.
export function readLayout(storage?: TextStorage): LayoutMode {
  const layout = read(storage, STORAGE_KEYS.layout);
  if (layout === 'compact' || layout === 'standard' || layout === 'wide') return layout;
  return read(storage, STORAGE_KEYS.compact) === 'true' ? 'compact' : 'standard';
}

export function writeLayout(storage: TextStorage | undefined, layout: LayoutMode): void {
  write(storage, STORAGE_KEYS.layout, layout);
}

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

// A size only when both sides are above zero, a position only when both coordinates are there; either alone
// is still worth restoring.
export function readWindowGeometry(storage?: TextStorage): WindowGeometry {
  const text = read(storage, STORAGE_KEYS.windowGeometry);
  if (text === null) return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  if (!value || typeof value !== 'object') return {};
  const { width, height, x, y } = value as Record<string, unknown>;
  const geometry: WindowGeometry = {};
  if (isNumber(width) && isNumber(height) && width > 0 && height > 0) geometry.size = { width, height };
  if (isNumber(x) && isNumber(y)) geometry.position = { x, y };
  return geometry;
}

export function writeWindowGeometry(
  storage: TextStorage | undefined,
  geometry: { width: number; height: number; x: number; y: number },
): void {
  const { width, height, x, y } = geometry;
  write(storage, STORAGE_KEYS.windowGeometry, JSON.stringify({ width, height, x, y }));
}

export function readLastSymbol(storage?: TextStorage): string | null {
  const symbol = read(storage, STORAGE_KEYS.lastSymbol)?.trim();
  return symbol ? symbol : null;
}

export function writeLastSymbol(storage: TextStorage | undefined, symbol: string): void {
  write(storage, STORAGE_KEYS.lastSymbol, symbol);
}
