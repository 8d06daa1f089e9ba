// A price the page works out from a quoted price and an offset, as the trader would write it: 250.04 − 0.05
// goes out as 249.99, not 249.98999999999998. Most decimals have no exact binary form, so the plain sum carries
// noise in its last digits, and a broker refuses a limit with more decimals than its tick. Only that noise goes:
// the result keeps as many decimals as the more precise of the two operands, and is never rounded to a tick.
const MOST_PLACES = 20;

// Decimals of the shortest text that reads back as the number: 250.04 has 2, 1e-7 has 7.
function decimalPlaces(value: number): number {
  const [mantissa, exponent] = String(Math.abs(value)).split('e');
  const fraction = mantissa.split('.')[1]?.length ?? 0;
  return Math.max(0, fraction - Number(exponent ?? 0));
}

export function offsetPrice(reference: number, offset: number): number {
  const sum = reference + offset;
  if (!Number.isFinite(sum)) return sum;
  const places = Math.max(decimalPlaces(reference), decimalPlaces(offset));
  return places > MOST_PLACES ? sum : Number(sum.toFixed(places));
}

// A limit at or below zero, or one that is no number at all (a NaN goes out as null, a market order's price),
// never leaves the page: an offset larger than a sub-dollar stock's price would otherwise be sent as is.
export const PRICE_NOT_ABOVE_ZERO = 'Limit price must be above 0';

export function isSendablePrice(price: number): boolean {
  return Number.isFinite(price) && price > 0;
}

// The refusal names the order and the price it would have had: a hotkey's price is worked out, never seen.
export function refusedPriceText(what: string, price: number): string {
  return `${PRICE_NOT_ABOVE_ZERO}: ${what} at ${price}`;
}
