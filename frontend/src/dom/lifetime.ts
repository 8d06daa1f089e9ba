// What a view started and must stop when it is taken down: its timers, the listeners it put on the window or on
// the backend, and the parts it mounted. A timer that outlives its view writes into a page that is gone.
// Ending stops each thing once. Whatever is handed in after the end is stopped at once: a start-up step still on
// its way when the view went must not leave a timer or a listener behind.
export type Stop = () => void;

export class Lifetime {
  private readonly stops = new Set<Stop>();
  private over = false;

  get ended(): boolean {
    return this.over;
  }

  // The stop handed back also forgets it, for what its user ends early.
  own(stop: Stop): Stop {
    if (this.over) {
      stop();
      return () => {};
    }
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      this.stops.delete(once);
      stop();
    };
    this.stops.add(once);
    return once;
  }

  timeout(fn: () => void, ms: number): Stop {
    if (this.over) return () => {};
    const handle = setTimeout(() => {
      forget();
      fn();
    }, ms);
    const forget = this.own(() => clearTimeout(handle));
    return forget;
  }

  interval(fn: () => void, ms: number): Stop {
    if (this.over) return () => {};
    const handle = setInterval(fn, ms);
    return this.own(() => clearInterval(handle));
  }

  listen<K extends keyof WindowEventMap>(
    target: Window,
    type: K,
    fn: (event: WindowEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions,
  ): Stop {
    if (this.over) return () => {};
    target.addEventListener(type, fn, options);
    return this.own(() => target.removeEventListener(type, fn, options));
  }

  end(): void {
    if (this.over) return;
    this.over = true;
    for (const stop of [...this.stops]) {
      try {
        stop();
      } catch (error) {
        // One part that fails to stop must not keep the others running.
        console.error('[view] a part failed to stop:', error);
      }
    }
    this.stops.clear();
  }
}
