import type { FrameClock } from '../store/frame_clock';

// A display that draws only when the test says so.
export class FakeFrames implements FrameClock {
  private next = 1;
  private readonly pending = new Map<number, () => void>();
  requested = 0;

  request(callback: () => void): number {
    const handle = this.next++;
    this.pending.set(handle, callback);
    this.requested += 1;
    return handle;
  }

  cancel(handle: number): void {
    this.pending.delete(handle);
  }

  get scheduled(): number {
    return this.pending.size;
  }

  frame(): void {
    const due = [...this.pending.values()];
    this.pending.clear();
    for (const callback of due) callback();
  }
}
