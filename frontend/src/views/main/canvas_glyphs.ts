// The ladder's glyphs, each drawn once by the browser's own text drawing on a scratch canvas at device pixels,
// over the ground it will stand on, so a cell is painted by copying pixels and never by blending.
import { type Glyph, type GlyphSource, Ground, type Ink } from './ladder_painter';
import { LEVEL_COLOURS } from './ladder_rows';

// CSS pixels; the header's cells use the same sizes.
export const LADDER_ROW_HEIGHT = 20;
export const LADDER_PADDING = 6;
const TEXT_SIZE = 13;
const EXCHANGE_SIZE = 11;

export const LEVEL_BACKGROUNDS = ['#2f9755', '#385ec7', '#c7aa25', '#a03897', '#25a1b3', '#c75e2f'];
const LEVEL_TEXT = '#000';
const GROUNDS = Ground.Level + LEVEL_COLOURS;
const MAX_GLYPHS_PER_INK = 512;

export interface LadderTheme {
  fontFamily: string;
  bid: string;
  ask: string;
  // The pane behind the book, and what even rows and the row under the pointer lay over it.
  pane: string;
  evenRow: string;
  hoverRow: string;
}

interface InkStyle {
  size: number;
  colour: string;
  opacity: number;
}

// By ink, in the order of `Ink`: the text's size, whose colour it takes, and at what opacity.
const INKS: readonly [number, 'bid' | 'ask' | 'level', number][] = [
  [TEXT_SIZE, 'bid', 0.7],
  [EXCHANGE_SIZE, 'bid', 0.6],
  [TEXT_SIZE, 'bid', 1],
  [TEXT_SIZE, 'ask', 1],
  [EXCHANGE_SIZE, 'ask', 0.6],
  [TEXT_SIZE, 'ask', 0.7],
  [TEXT_SIZE, 'level', 1],
  [EXCHANGE_SIZE, 'level', 1],
];

function inkStyle(theme: LadderTheme, ink: Ink): InkStyle {
  const [size, side, opacity] = INKS[ink];
  return { size, colour: side === 'level' ? LEVEL_TEXT : theme[side], opacity };
}

function groundLayers(theme: LadderTheme, ground: number): string[] {
  if (ground >= Ground.Level) return [LEVEL_BACKGROUNDS[(ground - Ground.Level) % LEVEL_COLOURS]];
  if (ground === Ground.Even) return [theme.pane, theme.evenRow];
  if (ground === Ground.Hover) return [theme.pane, theme.hoverRow];
  return [theme.pane];
}

export class CanvasGlyphs implements GlyphSource {
  readonly rowHeight: number;
  private readonly scratch: CanvasRenderingContext2D;
  // One map of characters for each ink over each ground, so that finding a glyph builds no key.
  private readonly glyphs: Map<string, Glyph>[] = [];
  private readonly grounds = new Map<number, number>();

  // `scale` is device pixels per CSS pixel.
  constructor(
    private readonly theme: LadderTheme,
    private readonly scale: number,
  ) {
    this.rowHeight = Math.max(1, Math.round(LADDER_ROW_HEIGHT * scale));
    const canvas = document.createElement('canvas');
    const context = canvas.getContext('2d', { willReadFrequently: true });
    if (!context) throw new Error('no 2D canvas');
    this.scratch = context;
  }

  ground(ground: number): number {
    let value = this.grounds.get(ground);
    if (value === undefined) {
      const pixels = this.draw(1, ground, null);
      value = pixels[0];
      this.grounds.set(ground, value);
    }
    return value;
  }

  glyph(ink: Ink, ground: number, char: string): Glyph {
    const slot = ink * GROUNDS + ground;
    const chars = (this.glyphs[slot] ??= new Map());
    let glyph = chars.get(char);
    if (!glyph) {
      const context = this.scratch;
      context.font = this.font(ink);
      const width = Math.max(1, Math.round(context.measureText(char).width));
      glyph = { width, pixels: this.draw(width, ground, { ink, char }) };
      // Venue codes come from the feed as they are; a feed sending ever new characters must not grow this for
      // ever, and a full set is quickly drawn again.
      if (chars.size >= MAX_GLYPHS_PER_INK) chars.clear();
      chars.set(char, glyph);
    }
    return glyph;
  }

  private font(ink: Ink): string {
    return `${inkStyle(this.theme, ink).size * this.scale}px ${this.theme.fontFamily}`;
  }

  private draw(width: number, ground: number, text: { ink: Ink; char: string } | null): Uint32Array {
    const context = this.scratch;
    const height = this.rowHeight;
    // Resizing clears the canvas and every drawing setting with it.
    context.canvas.width = width;
    context.canvas.height = height;
    for (const layer of groundLayers(this.theme, ground)) {
      context.fillStyle = layer;
      context.fillRect(0, 0, width, height);
    }
    if (text) {
      const style = inkStyle(this.theme, text.ink);
      context.font = this.font(text.ink);
      context.globalAlpha = style.opacity;
      context.fillStyle = style.colour;
      // The line box stands in the middle of the row, as a table cell's would.
      const metrics = context.measureText(text.char);
      const ascent = metrics.fontBoundingBoxAscent ?? style.size * this.scale * 0.8;
      const descent = metrics.fontBoundingBoxDescent ?? style.size * this.scale * 0.2;
      context.textBaseline = 'alphabetic';
      context.fillText(text.char, 0, Math.round((height - ascent - descent) / 2 + ascent));
    }
    return new Uint32Array(context.getImageData(0, 0, width, height).data.buffer);
  }
}

const TRANSPARENT = /^rgba\(\s*0,\s*0,\s*0,\s*0\s*\)$|^transparent$/;

// The colour the book is seen against: the first ancestor that paints a background.
function paneColour(element: HTMLElement): string {
  for (let node: HTMLElement | null = element; node; node = node.parentElement) {
    const colour = getComputedStyle(node).backgroundColor;
    if (colour && !TRANSPARENT.test(colour.trim())) return colour;
  }
  return '#000';
}

export function readLadderTheme(element: HTMLElement): LadderTheme {
  const style = getComputedStyle(element);
  const variable = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    fontFamily: style.fontFamily || 'monospace',
    bid: variable('--bid-color', '#33ff77'),
    ask: variable('--ask-color', '#ff4455'),
    pane: paneColour(element),
    evenRow: variable('--row-even', 'rgba(255, 255, 255, 0.03)'),
    hoverRow: variable('--row-hover', 'rgba(255, 255, 255, 0.06)'),
  };
}
