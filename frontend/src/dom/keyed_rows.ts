// Table rows kept by a key: a row is made once for its key, moved only when its place changed and written only
// where its texts changed, so a snapshot that changes one order touches one row.
export interface KeyedRow {
  tr: HTMLTableRowElement;
}

export class KeyedRows<T, R extends KeyedRow> {
  private rows = new Map<string, R>();

  constructor(
    private readonly body: HTMLTableSectionElement,
    private readonly make: (item: T) => R,
    private readonly fill: (row: R, item: T) => void,
  ) {}

  // Keys must be unique; a repeated key gets the place as a suffix so that no item is lost.
  render(items: readonly T[], keyOf: (item: T) => string): void {
    const next = new Map<string, R>();
    let previous: HTMLTableRowElement | null = null;
    items.forEach((item, i) => {
      let key = keyOf(item);
      if (next.has(key)) key = `${key}#${i}`;
      const row = this.rows.get(key) ?? this.make(item);
      this.fill(row, item);
      next.set(key, row);
      const wanted: ChildNode | null = previous ? previous.nextSibling : this.body.firstChild;
      if (wanted !== row.tr) this.body.insertBefore(row.tr, wanted);
      previous = row.tr;
    });
    for (const [key, row] of this.rows) if (!next.has(key)) row.tr.remove();
    this.rows = next;
  }

  get size(): number {
    return this.rows.size;
  }
}
