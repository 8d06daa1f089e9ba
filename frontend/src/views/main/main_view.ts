import { currentWindow, invoke, listen, ready } from '../../bridge/bridge';

// Whether the view believes each panel window is open; the panels' closed events reset it.
export const panels = { detached: false, locator: false };

export function mountMainView(root: HTMLElement): void {
  root.innerHTML = '<main class="view view-main"><header class="toolbar">orvane2</header></main>';
  listen('detached-panel-closed', () => {
    panels.detached = false;
  });
  listen('locator-panel-closed', () => {
    panels.locator = false;
  });
  ready().catch((error) => console.error('[bridge] ready failed:', error));
  invoke<string>('get_version')
    .then((version) => currentWindow.setTitle(`Orvane2 v${version}`))
    .catch((error) => console.error('get_version failed:', error));
}
