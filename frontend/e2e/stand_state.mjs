// The orders and positions one fake broker of the stand holds, from its control port's GET /state, in the
// few fields the tests compare.
// The stand names the IBKR side after the gateway it fakes.
const desk = (state, broker) => state?.[broker === 'ibkr' ? 'tws' : broker] ?? {};

export function fakeOrders(state, broker) {
  return (desk(state, broker).orders ?? []).map((o) => ({
    id: String(o.id),
    symbol: o.symbol,
    side: o.side ?? (o.buy ? 'BUY' : 'SELL'),
    type: o.type ?? (o.market ? 'MARKET' : 'LIMIT'),
    quantity: Number(o.quantity),
    price: o.market ? null : Number(o.limit),
    working: /^work/i.test(o.status),
    cancelled: /^cancel/i.test(o.status),
    status: o.status,
  }));
}

export function fakePositions(state, broker) {
  return (desk(state, broker).positions ?? []).map((p) => ({ symbol: p.symbol, quantity: Number(p.quantity) }));
}

// The short locates the fake DXtrade server holds, in the states it names them.
export function fakeLocates(state) {
  return (state?.dxtrade?.locates ?? []).map((l) => ({ symbol: l.symbol, quantity: Number(l.quantity), state: l.state }));
}
