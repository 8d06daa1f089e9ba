import { describe, expect, it } from 'vitest';
import { type Glyph, type GlyphSource, Ground, Ink, LadderPainter, type LadderLayout } from './ladder_painter';
import type { LadderRow } from './ladder_rows';

// Glyphs whose pixels say what they are: a pixel holds its ink, its ground and its character, so the buffer can be
// read back as text. Every glyph is two pixels wide and the rows two pixels high; grounds are marked apart.
const GROUND_MARK = 0x8000_0000;
const encode = (ink: number, ground: number, char: string) => ((ink << 20) | (ground << 16) | char.charCodeAt(0)) >>> 0;

class ReadableGlyphs implements GlyphSource {
  readonly rowHeight = 2;
  drawn = 0;
  glyph(ink: Ink, ground: number, char: string): Glyph {
    this.drawn += 1;
    return { width: 2, pixels: new Uint32Array(4).fill(encode(ink, ground, char)) };
  }
  ground(ground: number): number {
    return (GROUND_MARK | ground) >>> 0;
  }
}

interface Cell {
  text: string;
  // Pixels from the cell's left edge to the text, and from the text to its right edge.
  before: number;
  after: number;
  inks: number[];
  grounds: number[];
}

function painterFor(layout: Partial<LadderLayout> = {}) {
  const glyphs = new ReadableGlyphs();
  const painter = new LadderPainter(glyphs, (w, h) => new Uint32Array(w * h));
  painter.setLayout({ width: 60, padding: 1, showExchanges: true, priceColours: false, ...layout });
  // Reads one pixel line of a row back: each column's text, where it stands, and what it was drawn with.
  const read = (row: number, columns: number): Cell[] => {
    const width = painter.width;
    const line = painter.pixels.subarray(row * 2 * width, (row * 2 + 1) * width);
    return Array.from({ length: columns }, (_, c) => {
      const left = Math.round((c * width) / columns);
      const right = Math.round(((c + 1) * width) / columns);
      const cell: Cell = { text: '', before: 0, after: 0, inks: [], grounds: [] };
      let seenText = false;
      for (let x = left; x < right; x += 1) {
        const value = line[x];
        if (value & GROUND_MARK) {
          cell.grounds.push(value & 0xffff);
          if (seenText) cell.after += 1;
          else cell.before += 1;
          continue;
        }
        seenText = true;
        cell.after = 0;
        if ((x - left - cell.before) % 2 === 0) {
          cell.text += String.fromCharCode(value & 0xffff);
          cell.inks.push(value >>> 20);
          cell.grounds.push((value >>> 16) & 0xf);
        }
      }
      cell.inks = [...new Set(cell.inks)];
      cell.grounds = [...new Set(cell.grounds)];
      return cell;
    });
  };
  return { glyphs, painter, read };
}

const row = (cells: string[], colour = 0): LadderRow => ({
  bidSize: cells[0],
  bidExchange: cells[1],
  bidPrice: cells[2],
  askPrice: cells[3],
  askExchange: cells[4],
  askSize: cells[5],
  colour,
});

describe('LadderPainter', () => {
  it('places sizes and prices at the right, venues in the middle, and cuts a text too long for its cell', () => {
    // Cells of ten pixels, one of padding each side: room for four glyphs.
    const { painter, read } = painterFor();
    painter.paint([row(['100', 'Q', '9.9', '10.1', 'NYSE', '123456'])]);
    expect(read(0, 6).map(({ text, before, after }) => [text, before, after])).toEqual([
      ['100', 3, 1],
      ['Q', 4, 4],
      ['9.9', 3, 1],
      ['10.1', 1, 1],
      ['NYSE', 1, 1],
      ['123…', 1, 1],
    ]);
    expect(read(0, 6).map((c) => c.inks)).toEqual([[Ink.BidSize], [Ink.BidExchange], [Ink.BidPrice], [Ink.AskPrice], [Ink.AskExchange], [Ink.AskSize]]);
  });

  it('without venues shares the width among the four other columns', () => {
    const { painter, read } = painterFor({ showExchanges: false });
    painter.paint([row(['100', 'Q', '9.90', '10.10', 'N', '7'])]);
    expect(read(0, 4).map((c) => c.text)).toEqual(['100', '9.90', '10.10', '7']);
    expect(read(0, 4).map((c) => c.inks)).toEqual([[Ink.BidSize], [Ink.BidPrice], [Ink.AskPrice], [Ink.AskSize]]);
  });

  it('paints again only the cells that changed and names the rows it touched', () => {
    const { glyphs, painter } = painterFor();
    const rows = Array.from({ length: 8 }, (_, i) => row([`${i}00`, 'Q', `9.${i}`, `10.${i}`, 'P', `${i}`], i % 6));
    expect(painter.paint(rows)).toEqual({ first: 0, end: 8 });
    const before = painter.pixels.slice();
    const drawn = glyphs.drawn;

    expect(painter.paint(rows.map((r) => ({ ...r })))).toBeNull();
    expect(glyphs.drawn).toBe(drawn);

    const changed = rows.map((r) => ({ ...r }));
    changed[2] = { ...changed[2], bidSize: '900' };
    changed[5] = { ...changed[5], askExchange: 'N' };
    expect(painter.paint(changed)).toEqual({ first: 2, end: 6 });
    const width = painter.width;
    const touched = new Set<string>();
    painter.pixels.forEach((value, i) => {
      if (value !== before[i]) touched.add(`${Math.floor(i / width / 2)}:${Math.floor(((i % width) * 6) / width)}`);
    });
    expect([...touched].sort()).toEqual(['2:0', '5:4']);
  });

  it('stripes even rows, marks the row under the pointer, and lays the level colours under black text', () => {
    const { painter, read } = painterFor();
    const rows = [row(['1', 'Q', '9', '10', 'P', '2'], 0), row(['3', 'N', '8', '11', 'Z', '4'], 1), row(['5', '', '7', '', '', ''], 1)];
    painter.paint(rows);
    expect([0, 1, 2].map((r) => read(r, 6)[0].grounds)).toEqual([[Ground.Plain], [Ground.Even], [Ground.Plain]]);

    painter.setHover(1);
    expect(painter.paint(rows)).toEqual({ first: 1, end: 2 });
    expect(read(1, 6).flatMap((c) => c.grounds)).toEqual(Array(6).fill(Ground.Hover));
    painter.setHover(-1);
    expect(painter.paint(rows)).toEqual({ first: 1, end: 2 });
    expect(read(1, 6)[5].grounds).toEqual([Ground.Even]);

    painter.setLayout({ width: 60, padding: 1, showExchanges: true, priceColours: true });
    expect(painter.paint(rows)).toEqual({ first: 0, end: 3 });
    expect(read(1, 6).map((c) => [c.text, c.inks, c.grounds])).toEqual([
      ['3', [Ink.LevelText], [Ground.Level + 1]],
      ['N', [Ink.LevelExchange], [Ground.Level + 1]],
      ['8', [Ink.LevelText], [Ground.Level + 1]],
      ['11', [Ink.LevelText], [Ground.Level + 1]],
      ['Z', [Ink.LevelExchange], [Ground.Level + 1]],
      ['4', [Ink.LevelText], [Ground.Level + 1]],
    ]);
    // An empty cell is all ground, of its level too.
    expect(read(2, 6)[5]).toMatchObject({ text: '', grounds: [Ground.Level + 1] });
  });

  it('keeps what it painted when the book grows past its buffer', () => {
    const { painter, read } = painterFor();
    const first = Array.from({ length: 64 }, (_, i) => row([`${i}`, '', '', '', '', ''], 0));
    painter.paint(first);
    const more = [...first, ...Array.from({ length: 100 }, (_, i) => row([`${i + 64}`, '', '', '', '', ''], 0))];
    expect(painter.paint(more)).toEqual({ first: 64, end: 164 });
    expect([0, 63, 64, 163].map((r) => read(r, 6)[0].text)).toEqual(['0', '63', '64', '163']);
  });
});
