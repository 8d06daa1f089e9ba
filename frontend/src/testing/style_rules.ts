// What the page's own style sheets declare for an element. jsdom lays nothing out and computes few properties
// from style sheets, so a test of a style rule reads the rules that match: by the cascade's order (specificity,
// then source order), and from the nearest ancestor for the inherited properties.
import type { Stop } from '../dom/lifetime';

const INHERITED = new Set(['color', 'font-size', 'font-weight', 'line-height', 'white-space']);

// Loads the sheets into the document; the returned stop takes them out again.
export function withStyleSheets(...sheets: string[]): Stop {
  const nodes = sheets.map((css) => {
    const node = document.createElement('style');
    node.textContent = css;
    document.head.append(node);
    return node;
  });
  return () => {
    for (const node of nodes) node.remove();
  };
}

// Ids, then classes, attributes and pseudo-classes, then types, as one comparable number.
function specificity(selector: string): number {
  const plain = selector.replace(/::[\w-]+/g, ' ');
  const ids = plain.match(/#[\w-]+/g)?.length ?? 0;
  const classes = plain.match(/\.[\w-]+|\[[^\]]*\]|:[\w-]+/g)?.length ?? 0;
  const rest = plain.replace(/\[[^\]]*\]|[.#:][\w-]+/g, ' ');
  const types = rest.match(/(^|[\s>+~(])[a-z][\w-]*/gi)?.length ?? 0;
  return ids * 1_000_000 + classes * 1_000 + types;
}

function ownValue(element: Element, property: string): string {
  let best = { rank: -1, value: '' };
  let order = 0;
  for (const sheet of [...document.styleSheets]) {
    for (const rule of [...sheet.cssRules]) {
      if (!(rule instanceof CSSStyleRule)) continue;
      order += 1;
      const value = rule.style.getPropertyValue(property);
      if (value === '') continue;
      const matching = rule.selectorText.split(',').filter((part) => element.matches(part.trim()));
      if (matching.length === 0) continue;
      const rank = Math.max(...matching.map(specificity)) * 10_000 + order;
      if (rank > best.rank) best = { rank, value };
    }
  }
  return best.value;
}

export function declaredStyle(element: Element, property: string): string {
  for (let at: Element | null = element; at !== null; at = at.parentElement) {
    const value = ownValue(at, property);
    if (value !== '' || !INHERITED.has(property)) return value;
  }
  return '';
}

// A length in pixels, NaN for anything else (auto, normal, a percentage).
export function pixels(value: string): number {
  const match = /^(-?[\d.]+)px$/.exec(value.trim());
  return match ? Number(match[1]) : Number.NaN;
}
