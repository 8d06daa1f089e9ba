// The rows of a table patched in place: rows and cells are kept between renders and only texts and classes that
// changed are written. A depth ladder redraws up to sixty rows many times a second; rebuilding them each time
// would cost a layout of the whole table per frame, where this costs one per changed cell.
import { setText } from './element';

export interface RowCells {
  cells: readonly string[];
  // Applied to the row element as a whole; cells take `cellClasses` when given.
  rowClass?: string;
  cellClasses?: readonly string[];
  // The whole text of a cell whose text the width cuts.
  cellTitles?: readonly (string | undefined)[];
}

export function patchRows(body: HTMLTableSectionElement, rows: readonly RowCells[]): void {
  while (body.rows.length > rows.length) body.deleteRow(-1);
  rows.forEach((row, i) => {
    const tr = i < body.rows.length ? body.rows[i] : body.insertRow();
    const rowClass = row.rowClass ?? '';
    if (tr.className !== rowClass) tr.className = rowClass;
    while (tr.cells.length > row.cells.length) tr.deleteCell(-1);
    row.cells.forEach((text, j) => {
      const td = j < tr.cells.length ? tr.cells[j] : tr.insertCell();
      setText(td, text);
      const cellClass = row.cellClasses?.[j] ?? '';
      if (td.className !== cellClass) td.className = cellClass;
      const title = row.cellTitles?.[j];
      if (title === undefined) {
        if (td.hasAttribute('title')) td.removeAttribute('title');
      } else if (td.title !== title) td.title = title;
    });
  });
}
