import { describe, expect, it } from 'vitest';
import { patchRows } from './table_rows';

function body(): HTMLTableSectionElement {
  return document.createElement('table').createTBody();
}

const texts = (b: HTMLTableSectionElement) => [...b.rows].map((r) => [...r.cells].map((c) => c.textContent));

describe('patchRows', () => {
  it('keeps the row and cell nodes and writes only what changed', () => {
    const b = body();
    patchRows(b, [{ cells: ['10.00', '300'] }, { cells: ['9.99', '100'] }]);
    const first = b.rows[0].cells[0];
    const second = b.rows[1].cells[1];
    const written: string[] = [];
    new MutationObserver((records) => records.forEach((r) => written.push((r.target as Element).textContent ?? ''))).observe(b, {
      childList: true,
      subtree: true,
    });
    patchRows(b, [{ cells: ['10.00', '400'] }, { cells: ['9.99', '100'] }, { cells: ['9.98', '50'] }]);
    expect(texts(b)).toEqual([
      ['10.00', '400'],
      ['9.99', '100'],
      ['9.98', '50'],
    ]);
    expect(b.rows[0].cells[0]).toBe(first);
    expect(b.rows[1].cells[1]).toBe(second);
    return Promise.resolve().then(() => expect(written).not.toContain('10.00'));
  });

  it('drops rows and cells beyond the new ones and sets classes and titles', () => {
    const b = body();
    patchRows(b, [{ cells: ['a', 'b', 'c'], cellTitles: ['whole a'] }, { cells: ['d'] }]);
    patchRows(b, [{ cells: ['a', 'b'], rowClass: 'level-1', cellClasses: ['bid'] }]);
    expect(texts(b)).toEqual([['a', 'b']]);
    expect(b.rows[0].className).toBe('level-1');
    expect(b.rows[0].cells[0].className).toBe('bid');
    expect(b.rows[0].cells[0].hasAttribute('title')).toBe(false);
    patchRows(b, []);
    expect(b.rows.length).toBe(0);
  });

  it('puts markup into cells as text', () => {
    const b = body();
    patchRows(b, [{ cells: ['<img src=x onerror="alert(1)">'] }]);
    expect(b.querySelector('img')).toBeNull();
    expect(b.rows[0].cells[0].textContent).toBe('<img src=x onerror="alert(1)">');
  });
});
