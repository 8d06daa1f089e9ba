// The page's reactivity: a record of fields that views watch by name. A change notifies each watcher once per
// `set`, and only when a field it watches took a different value, so a view updates exactly the nodes that show
// what changed. Values are replaced, never mutated, which keeps each `current` a stable snapshot.
export type Unwatch = () => void;

interface Watcher<T> {
  keys: ReadonlySet<keyof T>;
  fn: () => void;
}

export class Fields<T extends object> {
  private values: T;
  private readonly watchers = new Set<Watcher<T>>();

  constructor(initial: T) {
    this.values = initial;
  }

  get current(): Readonly<T> {
    return this.values;
  }

  set(patch: Partial<T>): void {
    const changed = new Set<keyof T>();
    for (const key of Object.keys(patch) as (keyof T)[]) {
      if (!Object.is(this.values[key], patch[key])) changed.add(key);
    }
    if (changed.size === 0) return;
    this.values = { ...this.values, ...patch };
    for (const watcher of [...this.watchers]) {
      if (!this.watchers.has(watcher)) continue;
      if (![...changed].some((key) => watcher.keys.has(key))) continue;
      try {
        watcher.fn();
      } catch (error) {
        // One broken view must not keep the others, or the store, from their update.
        console.error('[store] a view failed to update:', error);
      }
    }
  }

  // Calls `fn` now and after every change of one of `keys`.
  watch(keys: readonly (keyof T)[], fn: () => void): Unwatch {
    const watcher: Watcher<T> = { keys: new Set(keys), fn };
    this.watchers.add(watcher);
    fn();
    return () => {
      this.watchers.delete(watcher);
    };
  }
}
