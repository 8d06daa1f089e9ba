// The sizes of the main window's panes. They start from their defaults with every page. A drag sets a size
// from the size at the press and the pointer's travel since (positive rightwards or downwards); the sign says
// on which side of its handle the pane lies, so the handle stays under the pointer until a limit stops it.
export type PaneSize = 'rightColumn' | 'positions' | 'timeAndSales' | 'innerPositions' | 'wideBottom' | 'wideTimeAndSales';

interface SizeRule {
  initial: number;
  min: number;
  max: number;
}

export const PANE_SIZES: Readonly<Record<PaneSize, SizeRule>> = {
  rightColumn: { initial: 380, min: 280, max: 800 },
  positions: { initial: 160, min: 60, max: 500 },
  timeAndSales: { initial: 400, min: 100, max: 800 },
  innerPositions: { initial: 80, min: 40, max: 300 },
  wideBottom: { initial: 180, min: 80, max: 400 },
  wideTimeAndSales: { initial: 380, min: 200, max: 600 },
};

// +1: the pane grows as the pointer moves right or down (it lies before its handle); −1: it lies after it.
export type PaneSide = 1 | -1;

export function draggedSize(size: PaneSize, start: number, travel: number, side: PaneSide): number {
  const { min, max } = PANE_SIZES[size];
  return Math.min(max, Math.max(min, start + side * travel));
}

export type PaneSizes = Record<PaneSize, number>;

export const initialPaneSizes = (): PaneSizes =>
  Object.fromEntries(Object.entries(PANE_SIZES).map(([name, rule]) => [name, rule.initial])) as PaneSizes;
