// The number formats every view shares. A value that is absent, or not a finite number, shows as "--": a
// broker's null or a failed parse must never reach the page as "NaN".
export type MaybeNumber = number | null | undefined;

function present(value: MaybeNumber): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function formatPrice(value: MaybeNumber): string {
  return present(value) ? value.toFixed(2) : '--';
}

// Sizes of zero carry no information on a ladder, so they show as absent.
export function formatSize(value: MaybeNumber): string {
  if (!present(value) || value === 0) return '--';
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(2)}M`;
  if (value >= 1_000) return `${(value / 1_000).toFixed(1)}K`;
  return value.toFixed(0);
}

export function formatSigned(value: MaybeNumber): string {
  if (!present(value)) return '--';
  return value >= 0 ? `+${value.toFixed(2)}` : value.toFixed(2);
}

export function formatChange(value: number): string {
  return formatSigned(value);
}

export function formatQuantity(value: MaybeNumber): string {
  if (!present(value)) return '--';
  return Number.isInteger(value) ? value.toFixed(0) : value.toFixed(2);
}
