// What a test mounted is taken down after it (`afterEach(takeDown)`): a view left standing keeps its clock and
// its timers running into the next test, or past the end of the file, where the page they write to is gone.
type Mounted = (() => void) | { dispose(): void } | { unmount(): void };

const pending: (() => void)[] = [];

export function takeDownAfterTest<T extends Mounted>(mounted: T): T {
  if (typeof mounted === 'function') pending.push(mounted);
  else if ('dispose' in mounted) pending.push(() => mounted.dispose());
  else pending.push(() => mounted.unmount());
  return mounted;
}

export function takeDown(): void {
  while (pending.length > 0) pending.pop()!();
}
