// The settings dialog of the main window as a real-window test works it: its fields by label, its Save.
import { expectEqual, until } from './harness.mjs';

export const fieldXpath = (label) => `//div[@data-dialog]//label[span[text()='${label}']]/input`;

const settingsMessage = (driver) => driver.run(`return document.querySelector('.settings-message')?.textContent ?? '';`);

// The dialog draws a tab again when a read arrives, which may replace an element just found.
export const onElement = (driver, xpath, act) =>
  until(`the element ${xpath}`, async () => {
    await act(await driver.element(xpath));
    return true;
  });

export async function saveSettings(driver) {
  await onElement(driver, `//button[contains(@class,'settings-save')]`, (e) => driver.click(e));
  const message = await until('the save to end', async () => {
    const text = await settingsMessage(driver);
    return text === 'Saved' || text.startsWith('Error') ? text : null;
  });
  expectEqual(message, 'Saved', 'the settings message');
}
