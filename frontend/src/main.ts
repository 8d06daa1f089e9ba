import './style.css';
import { mountMainView } from './main_view';
import { mountPositionsOrdersView, mountShortLocatesView } from './panel_views';
import { viewFromSearch } from './view';

const root = document.getElementById('app');
if (root) {
  const view = viewFromSearch(window.location.search);
  if (view === 'detached') mountPositionsOrdersView(root);
  else if (view === 'locator') mountShortLocatesView(root);
  else mountMainView(root);
}
