// What each backend event does to a window's fields, as pure functions of the fields and the payload. The store
// applies the patch and carries out the follow-ups each effect names (it alone touches timers, storage and the
// backend), so these can be checked without a page.
import type { AppState, Events, ShortLocateRequest } from '../bridge/contract';
import type { WindowState } from './window_state';

export interface Effect {
  patch: Partial<WindowState>;
  // The trade and depth frames still pending belong to the session this event replaced.
  cancelFrames?: boolean;
  emptySessionOrders?: boolean;
  fetchShortLocates?: boolean;
  lastSymbol?: string;
}

export function connectionStatus(
  state: WindowState,
  payload: Events['connection-status'],
  options: { tracksOrders: boolean },
): Effect {
  const account = payload.account ?? null;
  const effect: Effect = {
    patch: { brokerConnected: payload.connected === true, brokerAccount: account, brokerStatus: payload.status ?? '' },
  };
  // Orders of another account must not stay listed under this one.
  if (options.tracksOrders && account !== null && account !== state.brokerAccount) effect.emptySessionOrders = true;
  if (payload.connected === true && !state.brokerConnected) {
    effect.patch.shortLocateRequests = [];
    effect.fetchShortLocates = true;
  }
  return effect;
}

// The status text of "connection-status" while connected, as the backend builds it from the configured broker.
export function connectedStatus(brokerType: string | null): string {
  return `${brokerType === 'ibkr' ? 'IBKR' : 'dxTrade'}: Connected`;
}

// The snapshot's own word on the active symbol's borrow status, read as the backend's symbol search reads it.
export function borrowStatusFrom(symbol: string | null, snapshot: AppState | null): 'ETB' | 'HTB' | undefined {
  if (!symbol || !snapshot || !Array.isArray(snapshot.instruments)) return undefined;
  const wanted = symbol.toUpperCase();
  const instrument = snapshot.instruments.find((i) => i?.symbol === wanted);
  const fields = instrument?.additionalFields;
  if (!fields) return undefined;
  for (const [key, value] of Object.entries(fields)) {
    if (key.includes('EASY_TO_BORROW')) return value === 'true' ? 'ETB' : 'HTB';
  }
  return undefined;
}

export function stateUpdate(state: WindowState, payload: Events['state-update']): Effect {
  const snapshot = payload.state ?? null;
  const patch: Partial<WindowState> = { tradingState: snapshot };
  const borrow = borrowStatusFrom(state.l2Symbol, snapshot);
  if (borrow) patch.borrowStatus = borrow;
  const effect: Effect = { patch };
  // A switch the server pushes sends no "connection-status": the snapshot's account moving is the only sign
  // that the orders listed so far, with their Cancel buttons, belong to another account.
  const was = state.tradingState?.current_account?.id ?? null;
  const now = snapshot?.current_account?.id ?? null;
  if (was !== null && now !== null && was !== now) effect.emptySessionOrders = true;
  return effect;
}

function connectedText(protocol: string | null, level: string): string {
  const connected = `${level.toUpperCase()} Connected`;
  return protocol === null ? connected : `${protocol.toUpperCase()}: ${connected}`;
}

// Unlike the toggle's text, this one keeps the colon when the protocol is unknown.
function sessionText(protocol: string | null, level: string): string {
  return `${(protocol ?? '').toUpperCase()}: ${level.toUpperCase()} Connected`;
}

// The depth-status texts speak of a feed ("Depth subscription active"): once its connection is lost they no
// longer hold, and this one stands in their place until the feed says something new.
export const DEPTH_FEED_LOST = 'Depth feed lost';

// The trader entered `symbol`: the order bar, the hotkeys and the ladder are of it from here on, while the
// backend may still be ending the session before (its broker calls answer when they answer). What that session
// still sends is not shown: a word of any other symbol is left unheard until the new session's first.
export function symbolPicked(state: WindowState, symbol: string): Effect {
  const patch: Partial<WindowState> = {
    pickedSymbol: symbol,
    l2Symbol: symbol,
    l2Connected: false,
    l2Protocol: null,
    dataLevel: null,
    l2Status: 'Connecting...',
    companyInfo: null,
    depthData: null,
    trades: [],
    borrowStatus: null,
    depthStatus: null,
  };
  if (symbol !== state.l2Symbol) patch.luldData = null;
  return { cancelFrames: true, patch };
}

// The symbol connect answered: whatever its session has said came before the answer.
export function pickSettled(state: WindowState, symbol: string): Effect {
  return { patch: state.pickedSymbol === symbol ? { pickedSymbol: null } : {} };
}

export function l2ConnectionStatus(state: WindowState, payload: Events['l2-connection-status']): Effect {
  const symbol = payload.symbol ? payload.symbol : null;
  if (state.pickedSymbol !== null && symbol !== state.pickedSymbol) return { patch: {} };
  const protocol = payload.protocol ?? null;
  const connected = payload.connected === true;
  const connecting = !connected && payload.connecting === true;
  const level = payload.level ?? 'l2';
  const effect: Effect = {
    cancelFrames: true,
    patch: {
      depthData: null,
      trades: [],
      l2Connected: connected,
      l2Symbol: symbol,
      pickedSymbol: null,
      l2Protocol: protocol,
      dataLevel: connected ? level : null,
      l2Status: connected
        ? sessionText(protocol, level)
        : connecting
          ? 'Connecting...'
          : symbol
            ? 'L2 unavailable'
            : 'Disconnected',
    },
  };
  // The limit bands belong to one symbol: another symbol's must not stand over this one's book.
  if (symbol !== state.l2Symbol) effect.patch.luldData = null;
  // A session on its way in has lost no feed: the old one's status texts simply no longer hold.
  if (connecting) effect.patch.depthStatus = null;
  else if (!connected && (state.l2Connected || state.depthStatus !== null)) effect.patch.depthStatus = DEPTH_FEED_LOST;
  // A connection regained is no longer lost, whether or not the feed speaks again.
  if (connected && state.depthStatus === DEPTH_FEED_LOST) effect.patch.depthStatus = null;
  if (symbol) effect.lastSymbol = symbol;
  return effect;
}

export function depthToggle(state: WindowState, payload: Events['depth-toggle']): Effect {
  const level = payload?.level ?? 'l2';
  // Back on level 1 the ladder keeps its last book; only what is still pending is dropped.
  return {
    patch: { dataLevel: level, l2Status: connectedText(state.l2Protocol, level) },
    cancelFrames: level === 'l1',
  };
}

export function shortLocateUpdate(state: WindowState, request: ShortLocateRequest): Effect {
  const at = state.shortLocateRequests.findIndex((r) => r.id === request.id);
  const requests =
    at < 0
      ? [request, ...state.shortLocateRequests]
      : state.shortLocateRequests.map((r, i) => (i === at ? request : r));
  return { patch: { shortLocateRequests: requests } };
}

export const companyInfo = (payload: Events['company-info']): Effect => ({ patch: { companyInfo: payload } });

export const depthStatus = (text: Events['depth-status']): Effect => ({ patch: { depthStatus: text ? text : null } });

// Bands of a symbol other than the level-2 one are late news of a session that has ended.
export function luldUpdate(state: WindowState, payload: Events['luld-update']): Effect {
  const symbol = payload.symbol ? payload.symbol.toUpperCase() : null;
  if (symbol !== null && symbol !== state.l2Symbol?.toUpperCase()) return { patch: {} };
  return { patch: { luldData: { limitUp: payload.limit_up ?? null, limitDown: payload.limit_down ?? null } } };
}

export const shortLocateDestinations = (list: Events['short-locate-destinations']): Effect => ({
  patch: { shortLocateDestinations: Array.isArray(list) ? list : [] },
});
