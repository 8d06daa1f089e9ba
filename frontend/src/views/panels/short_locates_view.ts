// The Short Locates panel: ask a locate desk for shares to borrow, follow the requests of the account, and take
// or turn down an offer before it runs out.
import './short_locates.css';
import { errorText, ready } from '../../bridge/bridge';
import { type Backend, shellBackend, type ShortLocateRequest, type ShortLocateStatus } from '../../bridge/contract';
import { el, setClass, setCutText, setShown, setText } from '../../dom/element';
import { KeyedRows } from '../../dom/keyed_rows';
import { Lifetime, type Stop } from '../../dom/lifetime';
import { WindowStore } from '../../store/window_store';

const REQUESTED_SHOWN_MS = 3_000;
const URGENT_SECONDS = 10;

export interface Countdown {
  text: string;
  expired: boolean;
  urgent: boolean;
}

// An offer whose expiry cannot be read is still offered: the desk, not the page, decides when it lapsed.
export function countdown(expiresAt: string | null | undefined, nowMs: number): Countdown {
  const at = expiresAt ? Date.parse(expiresAt) : Number.NaN;
  if (Number.isNaN(at)) return { text: '--', expired: false, urgent: false };
  const s = Math.floor((at - nowMs) / 1000);
  if (s <= 0) return { text: 'expired', expired: true, urgent: false };
  const m = Math.floor(s / 60);
  const rest = s % 60;
  const text = m > 0 ? `${m}:${rest < 10 ? '0' : ''}${rest}` : `${s}s`;
  return { text, expired: false, urgent: s <= URGENT_SECONDS };
}

export function locateTime(createdAt: string | null | undefined): string {
  const at = createdAt ? new Date(createdAt) : null;
  if (!at || Number.isNaN(at.getTime())) return '';
  const two = (n: number) => (n < 10 ? `0${n}` : String(n));
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

// Newest first by the creation text; a request without one keeps its place (the sort is stable).
export function newestLocatesFirst(requests: readonly ShortLocateRequest[]): ShortLocateRequest[] {
  return [...requests].sort((a, b) => {
    if (!a.createdAt || !b.createdAt) return 0;
    return a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0;
  });
}

const STATUS_LOOK: Partial<Record<ShortLocateStatus, string>> = {
  QUOTED: 'quoted',
  ACCEPTED: 'accepted',
  PENDING: 'pending',
  DECLINED: 'ended',
  EXPIRED: 'ended',
  FAILED: 'ended',
};

interface LocateLine {
  tr: HTMLTableRowElement;
  request: ShortLocateRequest;
  time: HTMLElement;
  symbol: HTMLElement;
  quantity: HTMLElement;
  status: HTMLElement;
  rate: HTMLElement;
  act: HTMLElement;
  buttons: HTMLElement;
  none: HTMLElement;
  detail: HTMLElement;
  detailText: Text;
  clock: HTMLElement;
}

export interface ShortLocatesDeps {
  backend?: Backend;
  ready?: () => Promise<void>;
  now?: () => number;
}

// A panel's page, with what takes it down.
export interface PanelView {
  store: WindowStore;
  dispose(): void;
}

export function mountShortLocatesView(root: HTMLElement, deps: ShortLocatesDeps = {}): PanelView {
  const backend = deps.backend ?? shellBackend;
  const now = deps.now ?? (() => Date.now());
  const store = new WindowStore({ backend });
  const life = new Lifetime();
  let busy = false;
  let destination: string | null = null;
  let stopMessageTimer: Stop = () => {};

  const symbol = el('input', { class: 'locate-symbol', attrs: { type: 'text', placeholder: 'SYMBOL' } });
  const quantity = el('input', {
    class: 'locate-qty num',
    attrs: { type: 'number', min: '1', step: '100', placeholder: 'Qty' },
  });
  quantity.value = '100';
  const destinations = el('select', { class: 'locate-destination' });
  const request = el('button', { class: 'locate-request' });
  const message = el('div', { class: 'locate-message', attrs: { 'data-field': 'locateMessage' } });
  const empty = el('div', { class: 'empty-note' }, 'No locate requests');
  const head = el(
    'div',
    { class: 'locate-head' },
    ...['TIME', 'SYM', 'QTY', 'STATUS', 'RATE', 'ACT'].map((h) => el('span', {}, h)),
  );
  const body = document.createElement('tbody');
  const list = el('div', { class: 'locate-list' }, el('table', { class: 'locate-table' }, body));

  const showMessage = (text: string) => {
    stopMessageTimer();
    setText(message, text);
    setShown(message, text !== '');
    setClass(message, 'negative', text.startsWith('Error') || text.startsWith('REJECTED'));
    setClass(message, 'positive', text !== '' && !text.startsWith('Error') && !text.startsWith('REJECTED'));
  };
  showMessage('');

  const renderButton = () => {
    setText(request, busy ? '...' : 'Request');
    request.disabled = busy || symbol.value.trim() === '' || destination === null;
  };

  const sendRequest = async () => {
    const wanted = symbol.value.trim().toUpperCase();
    const amount = quantity.value.trim() === '' ? Number.NaN : Number(quantity.value);
    if (busy || wanted === '' || !(amount > 0) || destination === null) return;
    busy = true;
    showMessage('');
    renderButton();
    try {
      await backend.call('request_short_locate', { symbol: wanted, quantity: Math.round(amount), destination });
      showMessage(`Requested ${wanted}`);
      stopMessageTimer = life.timeout(() => showMessage(''), REQUESTED_SHOWN_MS);
    } catch (error) {
      const text = errorText(error);
      console.error('Locate request failed:', error);
      showMessage(text.startsWith('REJECTED:') ? text : `Error: ${text}`);
    } finally {
      busy = false;
      renderButton();
    }
  };
  symbol.addEventListener('input', renderButton);
  symbol.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') void sendRequest();
  });
  request.addEventListener('click', () => void sendRequest());
  destinations.addEventListener('change', () => {
    destination = destinations.value || null;
    renderButton();
  });

  // Both buttons of a line wait for the answer: one offer is taken or turned down once.
  const answer = (cmd: 'accept_short_locate' | 'decline_short_locate', line: LocateLine) => {
    const buttons = [...line.buttons.querySelectorAll('button')];
    if (buttons.some((b) => b.disabled)) return;
    for (const b of buttons) b.disabled = true;
    backend
      .call(cmd, { locateId: line.request.id })
      .catch((error) => showMessage(`Error: ${errorText(error)}`))
      .finally(() => {
        for (const b of buttons) b.disabled = false;
      });
  };

  const fillClock = (line: LocateLine) => {
    const r = line.request;
    const quoted = r.status === 'QUOTED' && r.quote !== null && r.quote !== undefined;
    const left = quoted ? countdown(r.quote!.expiresAt, now()) : null;
    const offered = quoted && left !== null && !left.expired;
    setShown(line.buttons, offered);
    setShown(line.none, !offered);
    setShown(line.detail, quoted);
    if (!quoted || !left) return;
    setText(line.clock, left.text);
    setClass(line.clock, 'negative', left.urgent);
  };

  const lineOf = new WeakMap<HTMLTableRowElement, LocateLine>();
  const lines = new KeyedRows<ShortLocateRequest, LocateLine>(
    body,
    (r) => {
      const cell = (cls: string) => el('span', { class: `locate-cell ${cls}` });
      const time = cell('locate-time');
      const sym = cell('locate-sym strong');
      const qty = cell('locate-qty-cell num');
      const status = cell('locate-status strong');
      const rate = cell('locate-rate');
      const accept = el('button', { class: 'locate-accept' }, 'Accept');
      const decline = el('button', { class: 'locate-decline' }, 'Decline');
      const buttons = el('span', { class: 'locate-buttons' }, accept, decline);
      const none = el('span', {}, '-');
      const act = el('span', { class: 'locate-act' }, buttons, none);
      const detailText = document.createTextNode('');
      const clock = el('span', { class: 'locate-countdown' });
      const detail = el('div', { class: 'locate-detail' }, detailText, clock);
      const tr = document.createElement('tr');
      tr.insertCell().append(el('div', { class: 'locate-line' }, time, sym, qty, status, rate, act), detail);
      const line: LocateLine = { tr, request: r, time, symbol: sym, quantity: qty, status, rate, act, buttons, none, detail, detailText, clock };
      lineOf.set(tr, line);
      accept.addEventListener('click', () => answer('accept_short_locate', line));
      decline.addEventListener('click', () => answer('decline_short_locate', line));
      return line;
    },
    (line, r) => {
      line.request = r;
      setCutText(line.time, locateTime(r.createdAt));
      setCutText(line.symbol, r.symbol ?? '');
      setCutText(line.quantity, String(r.requestedQuantity ?? ''));
      setCutText(line.status, r.status ?? '');
      line.status.className = `locate-cell locate-status strong ${STATUS_LOOK[r.status] ?? ''}`.trim();
      const rate = r.quote && typeof r.quote.ratePerShare === 'number' ? r.quote.ratePerShare.toFixed(4) : '-';
      setCutText(line.rate, rate);
      const q = r.quote;
      setText(line.detailText, q ? `Avail: ${q.availableQuantity} | Cost: $${Number(q.totalCost).toFixed(2)} | ` : '');
      fillClock(line);
    },
  );
  let shownLines: LocateLine[] = [];
  const tick = () => {
    for (const line of shownLines) fillClock(line);
  };

  life.own(store.watch(['shortLocateRequests'], () => {
    const requests = newestLocatesFirst(store.state.shortLocateRequests);
    lines.render(requests, (r) => r.id);
    shownLines = [...body.rows].map((tr) => lineOf.get(tr)).filter((l): l is LocateLine => l !== undefined);
    setShown(head, requests.length > 0);
    setShown(list, requests.length > 0);
    setShown(empty, requests.length === 0);
  }));
  life.own(store.watch(['shortLocateDestinations'], () => {
    const known = store.state.shortLocateDestinations;
    if (known.length === 0) {
      destinations.replaceChildren(el('option', { attrs: { value: '' } }, 'No destinations'));
      destination = null;
    } else {
      destinations.replaceChildren(...known.map((d) => el('option', { attrs: { value: d } }, d)));
      if (destination === null || !known.includes(destination)) destination = known[0];
      destinations.value = destination;
    }
    renderButton();
  }));
  renderButton();

  root.replaceChildren(
    el(
      'main',
      { class: 'view view-locator', attrs: { 'data-view': 'locator' } },
      el('div', { class: 'locate-symbol-row' }, symbol),
      el('div', { class: 'locate-form' }, quantity, destinations, request),
      message,
      empty,
      head,
      list,
    ),
  );
  life.interval(tick, 1000);
  life.own(() => store.dispose());
  store.initLocatorListeners();
  store.fetchShortLocateState();
  (deps.ready ?? ready)().catch((error) => console.error('[bridge] ready failed:', error));
  return {
    store,
    dispose: () => {
      life.end();
      root.replaceChildren();
    },
  };
}
