import { describe, expect, it } from 'vitest';
import {
  readAlwaysOnTop,
  readLastSymbol,
  readLayout,
  readShowExchanges,
  readShowL2Stats,
  readShowPriceColors,
  readWindowGeometry,
  type TextStorage,
  writeFlag,
  writeWindowGeometry,
} from './stored_settings';

function storageWith(values: Record<string, string>): TextStorage & { values: Record<string, string> } {
  return {
    values,
    getItem: (key) => (key in values ? values[key] : null),
    setItem: (key, value) => {
      values[key] = value;
    },
  };
}

const refusing: TextStorage = {
  getItem: () => {
    throw new DOMException('denied', 'SecurityError');
  },
  setItem: () => {
    throw new DOMException('full', 'QuotaExceededError');
  },
};

describe('the flags in local storage', () => {
  // [stored text or absent, exchanges, price colours, l2 stats, always on top]
  it.each<[string | undefined, boolean, boolean, boolean, boolean]>([
    [undefined, true, false, true, false],
    ['true', true, true, true, true],
    ['false', false, false, false, false],
    ['TRUE', true, false, true, false],
    ['', true, false, true, false],
    ['1', true, false, true, false],
  ])('stored %o reads as the defaults say', (stored, exchanges, colours, stats, aot) => {
    const values: Record<string, string> = {};
    if (stored !== undefined) {
      for (const key of ['orvane2-show-exchanges', 'orvane2-show-price-colors', 'orvane2-l2-stats', 'orvane2-aot']) {
        values[key] = stored;
      }
    }
    const s = storageWith(values);
    expect([readShowExchanges(s), readShowPriceColors(s), readShowL2Stats(s), readAlwaysOnTop(s)]).toEqual([
      exchanges,
      colours,
      stats,
      aot,
    ]);
  });

  it('reads defaults from a storage that refuses access, and a refused write is not an error', () => {
    expect([readShowExchanges(refusing), readShowPriceColors(refusing), readShowL2Stats(refusing)]).toEqual([
      true,
      false,
      true,
    ]);
    expect(() => writeFlag(refusing, 'orvane2-aot', true)).not.toThrow();
    expect(readShowExchanges(undefined)).toBe(true);
  });

  it('writes flags as "true" and "false"', () => {
    const s = storageWith({});
    writeFlag(s, 'orvane2-show-exchanges', false);
    writeFlag(s, 'orvane2-aot', true);
    expect(s.values).toEqual({ 'orvane2-show-exchanges': 'false', 'orvane2-aot': 'true' });
  });
});

describe('the layout', () => {
  it.each<[Record<string, string>, string]>([
    [{ 'orvane2-layout': 'wide' }, 'wide'],
    [{ 'orvane2-layout': 'standard', 'orvane2-compact': 'true' }, 'standard'],
    [{ 'orvane2-layout': 'Wide', 'orvane2-compact': 'true' }, 'compact'],
    [{ 'orvane2-compact': 'true' }, 'compact'],
    [{ 'orvane2-compact': 'yes' }, 'standard'],
    [{}, 'standard'],
  ])('%o starts %s', (values, layout) => {
    expect(readLayout(storageWith(values))).toBe(layout);
  });
});

describe('the window geometry', () => {
  it.each<[string, object]>([
    ['{"width":1200,"height":700,"x":10,"y":-20}', { size: { width: 1200, height: 700 }, position: { x: 10, y: -20 } }],
    ['{"width":0,"height":700,"x":10,"y":20}', { position: { x: 10, y: 20 } }],
    ['{"width":1200,"height":700}', { size: { width: 1200, height: 700 } }],
    ['{"width":"1200","height":700,"x":null,"y":3}', {}],
    ['not json', {}],
    ['null', {}],
    ['[1,2,3,4]', {}],
    ['{"width":1e400,"height":700}', {}],
  ])('%s reads as %o', (text, geometry) => {
    expect(readWindowGeometry(storageWith({ 'orvane2-window-geo': text }))).toEqual(geometry);
  });

  it('reads back what it writes, and nothing else', () => {
    const s = storageWith({});
    writeWindowGeometry(s, { width: 800, height: 600, x: 5, y: 6, extra: 1 } as never);
    expect(JSON.parse(s.values['orvane2-window-geo'])).toEqual({ width: 800, height: 600, x: 5, y: 6 });
    expect(readWindowGeometry(s)).toEqual({ size: { width: 800, height: 600 }, position: { x: 5, y: 6 } });
  });
});

describe('the last symbol', () => {
  it.each<[Record<string, string>, string | null]>([
    [{ 'orvane2-last-symbol': 'AAPL' }, 'AAPL'],
    [{ 'orvane2-last-symbol': '   ' }, null],
    [{ 'orvane2-last-symbol': '' }, null],
    [{}, null],
  ])('%o reads as %o', (values, symbol) => {
    expect(readLastSymbol(storageWith(values))).toBe(symbol);
  });
});
