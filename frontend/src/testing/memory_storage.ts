// Local storage for tests: one per test, so nothing leaks between them.
import type { TextStorage } from '../store/stored_settings';

export class MemoryStorage implements TextStorage {
  readonly values = new Map<string, string>();
  getItem = (key: string) => this.values.get(key) ?? null;
  setItem = (key: string, value: string) => void this.values.set(key, value);
}
