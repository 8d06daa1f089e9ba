import { ready } from '../../bridge/bridge';

export function mountPositionsOrdersView(root: HTMLElement): void {
  root.innerHTML = '<main class="view view-detached"><header class="toolbar">Positions &amp; Orders</header></main>';
  ready().catch((error) => console.error('[bridge] ready failed:', error));
}

export function mountShortLocatesView(root: HTMLElement): void {
  root.innerHTML = '<main class="view view-locator"><header class="toolbar">Short Locates</header></main>';
  ready().catch((error) => console.error('[bridge] ready failed:', error));
}
