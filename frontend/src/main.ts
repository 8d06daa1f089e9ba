import './theme/theme.css';
import { mountMainView } from './views/main/main_view';
import { mountPositionsOrdersView, mountShortLocatesView } from './views/panels/panel_views';
import { viewFromSearch } from './views/view_name';

const root = document.getElementById('app');
if (root) {
  const view = viewFromSearch(window.location.search);
  if (view === 'detached') mountPositionsOrdersView(root);
  else if (view === 'locator') mountShortLocatesView(root);
  else mountMainView(root);
}
