// Market centres by the one-letter codes the feeds use; an unknown code is shown as it came.
export const EXCHANGE_NAMES: Readonly<Record<string, string>> = {
  D: 'ADF',
  P: 'ARCA',
  B: 'BX',
  Y: 'BYX',
  K: 'EDGX',
  C: 'NSX',
  Z: 'BZX',
  J: 'EDGA',
  H: 'MIAX',
  Q: 'NASDAQ',
  M: 'CHX',
  I: 'ISE',
  T: 'NASDAQ',
  X: 'PSX',
  L: 'LTSE',
  N: 'NYSE',
  V: 'IEX',
  W: 'CBOE',
};

export function exchangeName(code: string): string {
  return Object.prototype.hasOwnProperty.call(EXCHANGE_NAMES, code) ? EXCHANGE_NAMES[code] : code;
}
