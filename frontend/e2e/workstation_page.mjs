// What a real-window test reads from and does to the main window and its panels, as a trader sees and works
// them: the texts on the page, clicks on its buttons, keys in its fields.
import { onElement } from './settings_dialog.mjs';
import { WaitFailed, until } from './harness.mjs';

export const SHIFT = '\uE008';
export const ENTER = '\uE007';
export const ESCAPE = '\uE00C';

export const pageText = (driver, selector) =>
  driver.run(`return document.querySelector(args[0])?.innerText ?? null;`, selector);

export const clickOn = (driver, xpath) => onElement(driver, xpath, (e) => driver.click(e));

export const typeInto = (driver, xpath, text) => onElement(driver, xpath, (e) => driver.type(e, text));

// The rows of a table as their cells' texts, hidden rows left out.
export const tableRows = (driver, selector) =>
  driver.run(
    `return [...document.querySelectorAll(args[0] + ' tbody tr')]
      .filter((tr) => !tr.hidden && tr.offsetParent !== null)
      .map((tr) => [...tr.cells].map((td) => td.innerText.trim()));`,
    selector,
  );

// What the market-data panes show at one moment.
export const marketPanes = (driver) =>
  driver.run(`const text = (s) => document.querySelector(s)?.innerText ?? '';
    const visible = (s) => [...document.querySelectorAll(s)].filter((tr) => !tr.hidden && tr.innerText.trim() !== '');
    const count = /(\\d+) updates/.exec(text('.status-bar'));
    // The ladder's rows are pixels; its canvas keeps their texts.
    const ladderRows = () => (document.querySelector('.ladder-canvas')?.drawnRows ?? [])
      .map((r) => [r.bidSize, r.bidExchange, r.bidPrice, r.askPrice, r.askExchange, r.askSize].filter((t) => t !== ''))
      .filter((cells) => cells.length > 0);
    return {
      updates: count ? Number(count[1]) : null,
      ladder: ladderRows().map((row) => row.join('\\t')).join('|'),
      ladderRows: ladderRows().length,
      touch: text('.top-of-book'),
      stats: text('.depth-stats'),
      tape: visible('.tape-table tbody tr').map((tr) => tr.innerText).join('|'),
      tapeRows: visible('.tape-table tbody tr').length,
      protocol: text('.market-protocol'),
      level: text('.market-level'),
    };`);

// The best bid and ask the ladder shows, as numbers; null while it shows none.
export const shownTouch = (driver) =>
  driver.run(`const price = (s) => {
      const text = document.querySelector(s)?.textContent ?? '';
      return /^\\d+\\.\\d+$/.test(text) ? Number(text) : null;
    };
    return { bid: price('.top-of-book .bid'), ask: price('.top-of-book .ask') };`);

// The page's book brought to the touch a paused stand gave: nothing the market sent before the pause changes it
// after this.
export async function bookAt(driver, touch) {
  await until(`the page's book at ${touch.bid}/${touch.ask}`, async () => {
    const shown = await shownTouch(driver);
    return shown.bid === touch.bid && shown.ask === touch.ask;
  }, 30000);
}

// The touch the page shows when its key handler sees the next key press (modifiers aside), read in the same
// turn of the page, so that nothing arriving meanwhile can come between the two: what a hotkey priced from.
export const watchTouchAtPress = (driver) =>
  driver.run(`window.__touchAtPress = null;
    const seen = (event) => {
      if (['Shift', 'Control', 'Alt', 'Meta'].includes(event.key)) return;
      removeEventListener('keydown', seen, true);
      const price = (s) => Number(document.querySelector(s)?.textContent);
      window.__touchAtPress = { key: event.key, bid: price('.top-of-book .bid'), ask: price('.top-of-book .ask') };
    };
    addEventListener('keydown', seen, true);
    return true;`);

export const touchAtPress = (driver) => until('the key press', () => driver.run(`return window.__touchAtPress;`));

// The ladder, the statistics line and time and sales all change while the market moves.
export async function expectMarketMoving(driver, what, { protocol } = {}) {
  const first = await until(`${what}: a book, statistics and prints`, async () => {
    const panes = await marketPanes(driver);
    return panes.ladderRows > 0 && panes.tapeRows > 0 && panes.stats.includes('Pressure') && panes.updates !== null
      ? panes
      : null;
  }, 30000);
  if (protocol && first.protocol !== protocol) throw new Error(`${what}: the toolbar names ${first.protocol}`);
  const later = await until(`${what}: the panes to move`, async () => {
    const panes = await marketPanes(driver);
    return panes.updates > first.updates && panes.ladder !== first.ladder && panes.tape !== first.tape ? panes : null;
  }, 30000, 250);
  return { first, later };
}

export const overlayShown = (driver) => driver.run(`return document.querySelector('[data-overlay]') !== null;`);

// The overlay goes by itself after the configured splash timeout (the stand's is 5 s), so it may be gone
// already; a key takes it away earlier.
export async function dismissOverlay(driver) {
  if (await overlayShown(driver)) await driver.keys('z');
  await until('the overlay gone', async () => !(await overlayShown(driver)));
}

// The overlay on the screen for a screenshot: the start one while it lasts, else the help key's.
export async function showOverlay(driver) {
  if (!(await overlayShown(driver))) await driver.keys('?');
  await until('the hotkey overlay', () => overlayShown(driver));
}

// The stand's configuration connects the broker at start.
export async function autoConnected(driver) {
  await until('the broker connected at start', async () => {
    const status = await pageText(driver, `[data-field='brokerStatus']`);
    if (status?.startsWith('Error')) throw new WaitFailed(`the start-up connect failed: ${status}`);
    return (await pageText(driver, '.connect-button')) === 'Disconnect';
  }, 30000);
}

// The symbol box takes a symbol as typed, and Enter connects it.
export async function enterSymbol(driver, typed) {
  await typeInto(driver, `//input[contains(@class,'symbol-box')]`, typed + ENTER);
}

export async function windowWithView(driver, view) {
  return until(`a window showing ${view || 'the main view'}`, async () => {
    for (const handle of await driver.handles()) {
      await driver.switchTo(handle);
      if ((await driver.run(`return location.search;`)) === view) return handle;
    }
    return null;
  });
}

// Picks an option of a select by its value, the way a click on it would: the select's change event fires.
export async function choose(driver, xpath, value) {
  await onElement(driver, xpath, async (select) => {
    const ok = await driver.run(
      `const select = args[0];
      if (![...select.options].some((o) => o.value === args[1])) return false;
      select.value = args[1];
      select.dispatchEvent(new Event('change', { bubbles: true }));
      return true;`,
      { 'element-6066-11e4-a52e-4f735466cecf': select },
      value,
    );
    if (!ok) throw new Error(`${xpath} has no option ${value}`);
  });
}
