// Which view a page shows, from its address: the panels open the same page with ?view=detached or ?view=locator.
export type ViewName = 'main' | 'detached' | 'locator';

export function viewFromSearch(search: string): ViewName {
  const view = new URLSearchParams(search).get('view');
  return view === 'detached' || view === 'locator' ? view : 'main';
}
