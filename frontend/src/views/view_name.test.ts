import { describe, expect, it } from 'vitest';
import { viewFromSearch } from './view_name';

describe('viewFromSearch', () => {
  it.each([
    ['?view=detached', 'detached'],
    ['?view=locator', 'locator'],
    ['?view=other', 'main'],
    ['?view=Detached', 'main'],
    ['', 'main'],
    ['?x=1&view=locator', 'locator'],
  ])('%s shows the %s view', (search, view) => {
    expect(viewFromSearch(search)).toBe(view);
  });
});
