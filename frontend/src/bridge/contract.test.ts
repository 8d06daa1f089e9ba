import { describe, expect, it } from 'vitest';
// The dispatcher's own table: the names a call is matched against, exactly as the backend compiles them.
import dispatcherHeader from '../../../app/include/app/commands/dispatcher.hpp?raw';
import { COMMANDS_THE_PAGE_NEVER_CALLS, PAGE_COMMANDS } from './contract';

// The names of `kCommands`. Every entry of the table names its way of running, so a count of those guards the
// reading itself: an entry written in a form this does not read fails here instead of going missing.
function backendCommandNames(header: string): string[] {
  const start = header.indexOf('kCommands');
  if (start < 0) throw new Error('the dispatcher header has no kCommands table');
  const end = header.indexOf('});', start);
  const table = header.slice(start, end);
  const names = [...table.matchAll(/\{\s*"([^"]+)"\s*,\s*Runs::\w+\s*\}/g)].map((m) => m[1]);
  const entries = table.match(/Runs::\w+/g)?.length ?? 0;
  if (names.length !== entries) throw new Error(`read ${names.length} names from ${entries} entries of kCommands`);
  return names;
}

describe('the command contract', () => {
  it("names exactly the backend's commands, besides those the page never calls", () => {
    const backend = backendCommandNames(dispatcherHeader);
    expect(backend.length).toBeGreaterThan(0);
    const page = [...PAGE_COMMANDS, ...COMMANDS_THE_PAGE_NEVER_CALLS];
    expect([...page].sort()).toEqual([...backend].sort());
    expect(new Set(page).size).toBe(page.length);
  });

  it.each([
    ['an entry the reader cannot parse', 'kCommands = std::to_array<CommandSpec>({\n {"a", Runs::task},\n {b, Runs::task},\n});'],
    ['a header without the table', 'struct CommandSpec {};'],
  ])('fails loudly on %s', (_what, header) => {
    expect(() => backendCommandNames(header)).toThrow();
  });
});
