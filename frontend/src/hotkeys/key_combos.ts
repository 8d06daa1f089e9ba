// The text a key press is looked up by, and the two conversions of configured key texts. A browser names the
// key as typed, so Shift with a digit or a symbol already arrives as the shifted character ("!"); only letters
// keep "Shift" in the text. Configured keys written either way ("Shift+1", "Shift+!") are brought to that form.

// What Shift makes of each key on a US keyboard.
export const SHIFTED_CHARS: Readonly<Record<string, string>> = {
  '1': '!',
  '2': '@',
  '3': '#',
  '4': '$',
  '5': '%',
  '6': '^',
  '7': '&',
  '8': '*',
  '9': '(',
  '0': ')',
  '-': '_',
  '=': '+',
  '[': '{',
  ']': '}',
  '\\': '|',
  ';': ':',
  "'": '"',
  ',': '<',
  '.': '>',
  '/': '?',
  '`': '~',
};

const SHIFTED = new Set(Object.values(SHIFTED_CHARS));

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

// The last part is the key itself; "+" as a key ("Shift+=" gives "+") leaves an empty part after the split.
function splitCombo(text: string): string[] {
  const parts = text.split('+');
  const n = parts.length;
  if (n >= 2 && parts[n - 1] === '' && parts[n - 2] === '') parts.splice(n - 2, 2, '+');
  return parts;
}

export function comboOf(event: KeyPress): string {
  const parts: string[] = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey && /^[A-Z]$/.test(event.key)) parts.push('Shift');
  parts.push(event.key);
  return parts.join('+');
}

export function normalizeKey(text: string): string {
  const parts = splitCombo(text);
  if (!parts.includes('Shift')) return text;
  const last = parts[parts.length - 1];
  const rest = parts.slice(0, -1).filter((p) => p !== 'Shift');
  if (last in SHIFTED_CHARS) return [...rest, SHIFTED_CHARS[last]].join('+');
  if (SHIFTED.has(last)) return [...rest, last].join('+');
  return text;
}

export function displayKey(lookupKey: string): string {
  const parts = splitCombo(lookupKey);
  const last = parts[parts.length - 1];
  if (!SHIFTED.has(last) || parts.includes('Shift')) return lookupKey;
  return [...parts.slice(0, -1), 'Shift', last].join('+');
}
