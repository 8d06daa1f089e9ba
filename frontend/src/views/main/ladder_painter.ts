// Paints the book's rows as pixels. Laying out sixty rows of changing text costs WebKit several milliseconds per
// book, and so does a canvas call per cell (each call has a fixed price). Here a cell is painted by copying glyphs
// that were drawn once into a buffer the canvas takes in one put, and only the cells whose text, colour or ground
// changed are painted again.
import type { LadderRow } from './ladder_rows';

const CELL_KEYS = ['bidSize', 'bidExchange', 'bidPrice', 'askPrice', 'askExchange', 'askSize'] as const;
const CELLS = CELL_KEYS.length;
const EXCHANGE_CELLS = new Set([1, 4]);
const ELLIPSIS = '…';

// How a cell's text is drawn: one of the six columns' own inks, or black over the level colours.
// The first six are the cells' own, in cell order.
export const Ink = {
  BidSize: 0,
  BidExchange: 1,
  BidPrice: 2,
  AskPrice: 3,
  AskExchange: 4,
  AskSize: 5,
  LevelText: 6,
  LevelExchange: 7,
} as const;
export type Ink = (typeof Ink)[keyof typeof Ink];

// What lies behind a row: the pane, the pane striped on even rows, the pane under the pointer, or a level colour
// (Ground.Level + the row's colour index).
export const Ground = { Plain: 0, Even: 1, Hover: 2, Level: 3 } as const;

// A glyph as device pixels, `width` by the source's row height, row after row, drawn over its ground.
export interface Glyph {
  width: number;
  pixels: Uint32Array;
}

export interface GlyphSource {
  readonly rowHeight: number;
  glyph(ink: Ink, ground: number, char: string): Glyph;
  ground(ground: number): number;
}

export interface LadderLayout {
  width: number;
  padding: number;
  showExchanges: boolean;
  priceColours: boolean;
}

export interface DirtyRows {
  first: number;
  end: number;
}

interface Column {
  cell: number;
  left: number;
  right: number;
}

export class LadderPainter {
  private buffer: Uint32Array = new Uint32Array(0);
  private capacity = 0;
  private columns: Column[] = [];
  private layout: LadderLayout = { width: 0, padding: 0, showExchanges: true, priceColours: false };
  private written: string[] = [];
  private grounds: number[] = [];
  private hover = -1;
  private shown = 0;
  private readonly line: Glyph[] = [];

  // `allocate` gives the buffer the canvas takes its pixels from, `width` by `height` device pixels.
  constructor(
    private readonly glyphs: GlyphSource,
    private readonly allocate: (width: number, height: number) => Uint32Array,
  ) {}

  get pixels(): Uint32Array {
    return this.buffer;
  }

  get width(): number {
    return this.layout.width;
  }

  // Anything that moves cells or changes every ink paints the whole book again.
  setLayout(layout: LadderLayout): void {
    const same =
      layout.width === this.layout.width &&
      layout.padding === this.layout.padding &&
      layout.showExchanges === this.layout.showExchanges &&
      layout.priceColours === this.layout.priceColours;
    if (same) return;
    this.layout = { ...layout };
    const shownCells = [...Array(CELLS).keys()].filter((c) => layout.showExchanges || !EXCHANGE_CELLS.has(c));
    // The columns cover the width exactly, so every pixel of a row belongs to one cell.
    this.columns = shownCells.map((cell, i) => ({
      cell,
      left: Math.round((i * layout.width) / shownCells.length),
      right: Math.round(((i + 1) * layout.width) / shownCells.length),
    }));
    this.capacity = 0;
    this.buffer = new Uint32Array(0);
    this.forget(0);
  }

  // The row under the pointer, or -1; it shows on the next paint.
  setHover(row: number): void {
    this.hover = row;
  }

  // Paints `rows` and answers which rows of the buffer changed (none: null).
  paint(rows: readonly LadderRow[]): DirtyRows | null {
    if (this.layout.width <= 0) return null;
    this.reserve(rows.length);
    let first = -1;
    let end = -1;
    for (let r = 0; r < rows.length; r += 1) {
      const row = rows[r];
      const ground = this.groundOf(r, row.colour);
      const groundChanged = this.grounds[r] !== ground;
      this.grounds[r] = ground;
      let changed = false;
      for (const column of this.columns) {
        const text = row[CELL_KEYS[column.cell]];
        const at = r * CELLS + column.cell;
        if (!groundChanged && this.written[at] === text) continue;
        this.written[at] = text;
        this.paintCell(r, column, text, ground);
        changed = true;
      }
      if (changed || groundChanged) {
        if (first < 0) first = r;
        end = r + 1;
      }
    }
    // Rows past the end leave the canvas; whatever comes back there is painted afresh.
    if (rows.length < this.shown) this.forget(rows.length);
    this.shown = rows.length;
    return first < 0 ? null : { first, end };
  }

  private groundOf(row: number, colour: number): number {
    if (this.layout.priceColours) return Ground.Level + colour;
    if (row === this.hover) return Ground.Hover;
    return row % 2 === 1 ? Ground.Even : Ground.Plain;
  }

  private inkOf(cell: number): Ink {
    if (!this.layout.priceColours) return cell as Ink;
    return EXCHANGE_CELLS.has(cell) ? Ink.LevelExchange : Ink.LevelText;
  }

  private forget(from: number): void {
    this.written.length = from * CELLS;
    this.grounds.length = from;
  }

  private reserve(rows: number): void {
    if (rows <= this.capacity) return;
    const capacity = Math.max(rows, this.capacity * 2, 64);
    const next = this.allocate(this.layout.width, capacity * this.glyphs.rowHeight);
    next.set(this.buffer.subarray(0, Math.min(this.buffer.length, next.length)));
    this.buffer = next;
    this.capacity = capacity;
  }

  private paintCell(row: number, column: Column, text: string, ground: number): void {
    const { padding, width } = this.layout;
    const groundValue = this.glyphs.ground(ground);
    const room = column.right - column.left - 2 * padding;
    const glyphs = this.line;
    let textWidth = 0;
    if (text !== '' && room > 0) textWidth = this.fitted(text, this.inkOf(column.cell), ground, room);
    else glyphs.length = 0;
    const at = EXCHANGE_CELLS.has(column.cell)
      ? column.left + padding + Math.floor((room - textWidth) / 2)
      : column.right - padding - textWidth;
    const x = Math.min(Math.max(at, column.left), column.right);
    // One pass over each line of pixels: the ground up to the text, the glyphs (which carry their ground), the
    // ground after it.
    const top = row * this.glyphs.rowHeight;
    const height = this.glyphs.rowHeight;
    const pixels = this.buffer;
    for (let y = 0; y < height; y += 1) {
      const line = (top + y) * width;
      let p = line + column.left;
      const textStart = line + x;
      while (p < textStart) pixels[p++] = groundValue;
      for (let g = 0; g < glyphs.length; g += 1) {
        const { width: w, pixels: source } = glyphs[g];
        let from = y * w;
        const end = p + w;
        while (p < end) pixels[p++] = source[from++];
      }
      const cellEnd = line + column.right;
      while (p < cellEnd) pixels[p++] = groundValue;
    }
  }

  // Lays out `text` in `this.line` as tables cut a text too long for its cell: as much of it as fits, then an
  // ellipsis; answers its width. The line is reused so that a draw makes no garbage.
  private fitted(text: string, ink: Ink, ground: number, room: number): number {
    const glyphs = this.line;
    glyphs.length = 0;
    let used = 0;
    for (let i = 0; i < text.length; i += 1) {
      const g = this.glyphs.glyph(ink, ground, text[i]);
      glyphs.push(g);
      used += g.width;
    }
    if (used <= room) return used;
    const ellipsis = this.glyphs.glyph(ink, ground, ELLIPSIS);
    while (glyphs.length > 0 && used + ellipsis.width > room) used -= glyphs.pop()!.width;
    if (used + ellipsis.width > room) return used;
    glyphs.push(ellipsis);
    return used + ellipsis.width;
  }
}
