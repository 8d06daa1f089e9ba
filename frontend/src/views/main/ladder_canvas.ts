// The canvas the book's rows are shown on. Its width follows the pane (told by a resize observer, so a draw never
// reads layout); it holds as many rows as the painter's buffer, inside a box as tall as the rows shown, so a book
// with more or fewer rows changes one height and never clears the canvas. Each draw puts only the rows that
// changed.
import { CanvasGlyphs, LADDER_PADDING, readLadderTheme } from './canvas_glyphs';
import { LadderPainter } from './ladder_painter';
import type { LadderRow } from './ladder_rows';

// What the canvas shows, as text, for readers that cannot see pixels (the window tests).
export interface LadderCanvasElement extends HTMLCanvasElement {
  drawnRows: readonly LadderRow[];
}

export class LadderCanvas {
  readonly element: HTMLElement;
  readonly canvas: LadderCanvasElement;
  private context: CanvasRenderingContext2D | null = null;
  private painter: LadderPainter | null = null;
  private image: ImageData | null = null;
  private imageShown: ImageData | null = null;
  private width = 0;
  private scale = 1;
  private rowHeight = 1;
  private shownRows = -1;
  private hover = -1;
  private rows: readonly LadderRow[] = [];
  private showExchanges = true;
  private priceColours = false;
  private observer: ResizeObserver | null = null;

  constructor() {
    this.canvas = Object.assign(document.createElement('canvas'), { drawnRows: [] }) as LadderCanvasElement;
    this.canvas.className = 'ladder-canvas';
    this.element = document.createElement('div');
    this.element.className = 'ladder-rows';
    this.element.append(this.canvas);
    // Without a resize observer there is no width to paint at (a page without layout); the rows are still kept.
    if (typeof ResizeObserver === 'undefined') return;
    this.context = this.canvas.getContext('2d', { alpha: false, willReadFrequently: true });
    if (!this.context) return;
    this.observer = new ResizeObserver((entries) => this.resized(entries[entries.length - 1]));
    this.observer.observe(this.canvas);
    this.canvas.addEventListener('mousemove', (event) => this.pointAt(Math.floor((event.offsetY * this.scale) / this.rowHeight)));
    this.canvas.addEventListener('mouseleave', () => this.pointAt(-1));
  }

  draw(rows: readonly LadderRow[], showExchanges: boolean, priceColours: boolean): void {
    this.rows = rows;
    this.canvas.drawnRows = rows;
    this.showExchanges = showExchanges;
    this.priceColours = priceColours;
    this.paint();
  }

  stop(): void {
    this.observer?.disconnect();
  }

  private resized(entry: ResizeObserverEntry | undefined): void {
    if (!entry || !this.context) return;
    const scale = window.devicePixelRatio || 1;
    const width = Math.round(entry.devicePixelContentBoxSize?.[0]?.inlineSize ?? entry.contentRect.width * scale);
    if (width <= 0 || (this.painter && width === this.width && scale === this.scale)) return;
    if (!this.painter || scale !== this.scale) {
      // Glyphs are drawn at device pixels, so a new scale draws them again; the pane's colours are read here
      // and never in a draw.
      this.scale = scale;
      const glyphs = new CanvasGlyphs(readLadderTheme(this.canvas), scale);
      this.rowHeight = glyphs.rowHeight;
      this.painter = new LadderPainter(glyphs, (w, h) => {
        this.image = new ImageData(w, h);
        return new Uint32Array(this.image.data.buffer);
      });
      this.painter.setHover(this.hover);
      this.shownRows = -1;
    }
    this.width = width;
    this.paint();
  }

  private pointAt(row: number): void {
    const hovered = row >= 0 && row < this.rows.length ? row : -1;
    if (hovered === this.hover) return;
    this.hover = hovered;
    this.painter?.setHover(hovered);
    this.paint();
  }

  private paint(): void {
    const { painter, context } = this;
    if (!painter || !context) return;
    painter.setLayout({
      width: this.width,
      padding: Math.round(LADDER_PADDING * this.scale),
      showExchanges: this.showExchanges,
      priceColours: this.priceColours,
    });
    const dirty = painter.paint(this.rows);
    const count = this.rows.length;
    if (count !== this.shownRows) {
      this.shownRows = count;
      this.element.style.height = `${(count * this.rowHeight) / this.scale}px`;
    }
    const image = this.image;
    if (!image || image.width !== this.width) return;
    if (image !== this.imageShown) {
      // A new buffer (a new width, or more rows than the last held): the canvas takes its size, which clears it,
      // and every row.
      this.imageShown = image;
      this.canvas.width = image.width;
      this.canvas.height = image.height;
      this.canvas.style.height = `${image.height / this.scale}px`;
      context.putImageData(image, 0, 0);
    } else if (dirty) {
      const top = dirty.first * this.rowHeight;
      context.putImageData(image, 0, 0, 0, top, image.width, (dirty.end - dirty.first) * this.rowHeight);
    }
  }
}
