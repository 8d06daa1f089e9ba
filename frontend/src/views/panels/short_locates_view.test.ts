import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ShortLocateRequest } from '../../bridge/contract';
import { FakeBackend } from '../../testing/fake_backend';
import { countdown, locateTime, mountShortLocatesView } from './short_locates_view';
import { takeDown, takeDownAfterTest } from '../../testing/teardown';
import { declaredStyle, withStyleSheets } from '../../testing/style_rules';
import themeCss from '../../theme/theme.css?raw';
import locatesCss from './short_locates.css?raw';

const T0 = Date.parse('2026-01-02T15:00:00Z');
const at = (seconds: number) => new Date(T0 + seconds * 1000).toISOString();

describe('countdown', () => {
  it.each([
    { left: 75, text: '1:15', urgent: false, expired: false },
    { left: 60.9, text: '1:00', urgent: false, expired: false },
    { left: 11, text: '11s', urgent: false, expired: false },
    { left: 10, text: '10s', urgent: true, expired: false },
    { left: 0.5, text: 'expired', urgent: false, expired: true },
    { left: -3, text: 'expired', urgent: false, expired: true },
  ])('$left s left reads $text', ({ left, text, urgent, expired }) => {
    expect(countdown(at(left), T0)).toEqual({ text, urgent, expired });
  });

  it('an unreadable expiry is still offered', () => {
    expect(countdown('soon', T0)).toEqual({ text: '--', urgent: false, expired: false });
    expect(locateTime('not a time')).toBe('');
  });
});

const request = (patch: Partial<ShortLocateRequest>): ShortLocateRequest => ({
  id: 'L1',
  symbol: 'GME',
  requestedQuantity: 100,
  destination: 'DESK',
  status: 'PENDING',
  quote: null,
  createdAt: at(-60),
  ...patch,
});

let root: HTMLElement;
let now = T0;
beforeEach(() => {
  vi.useFakeTimers();
  now = T0;
  root = document.createElement('div');
  document.body.replaceChildren(root);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  takeDown();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function panel(destinations: string[] = ['DESK', 'OTHER']) {
  const backend = new FakeBackend()
    .answer('diag_log', () => null)
    .answer('get_short_locate_destinations', () => destinations)
    .answer('get_short_locate_requests', () => [])
    .answer('request_short_locate', () => ({}))
    .answer('accept_short_locate', () => ({}));
  const { store } = takeDownAfterTest(mountShortLocatesView(root, { backend, ready: async () => {}, now: () => now }));
  await vi.advanceTimersByTimeAsync(0);
  const q = <T extends HTMLElement>(s: string) => root.querySelector<T>(s)!;
  return {
    backend,
    store,
    symbol: q<HTMLInputElement>('.locate-symbol'),
    quantity: q<HTMLInputElement>('.locate-qty'),
    button: q<HTMLButtonElement>('.locate-request'),
    message: q<HTMLElement>('.locate-message'),
  };
}

const type = (input: HTMLInputElement, text: string) => {
  input.value = text;
  input.dispatchEvent(new Event('input'));
};

describe('the Short Locates panel', () => {
  it.each([
    { typed: '150', sent: 150 },
    { typed: '99.6', sent: 100 },
    { typed: '', sent: undefined },
    { typed: '0', sent: undefined },
  ])('a quantity of "$typed" sends $sent', async ({ typed, sent }) => {
    const p = await panel();
    type(p.symbol, ' gme ');
    p.quantity.value = typed;
    p.symbol.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await vi.advanceTimersByTimeAsync(0);
    const calls = p.backend.calls.filter((c) => c.cmd === 'request_short_locate').map((c) => c.args);
    expect(calls).toEqual(sent === undefined ? [] : [{ symbol: 'GME', quantity: sent, destination: 'DESK' }]);
  });

  it('shows the outcome of a request: a while for success, a rejection as received, any other error after "Error: "', async () => {
    const p = await panel();
    type(p.symbol, 'gme');
    p.button.click();
    p.button.click();
    expect(p.button.textContent).toBe('...');
    await vi.advanceTimersByTimeAsync(0);
    expect(p.backend.calls.filter((c) => c.cmd === 'request_short_locate')).toHaveLength(1);
    expect([p.message.textContent, p.message.className]).toEqual(['Requested GME', 'locate-message positive']);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(p.message.hidden).toBe(true);

    for (const [text, shown] of [
      ['REJECTED: no shares', 'REJECTED: no shares'],
      ['desk offline', 'Error: desk offline'],
    ]) {
      p.backend.fail('request_short_locate', text);
      p.button.click();
      await vi.advanceTimersByTimeAsync(10_000);
      expect([p.message.textContent, p.message.classList.contains('negative')]).toEqual([shown, true]);
    }
  });

  it('keeps the button disabled without destinations', async () => {
    const p = await panel([]);
    type(p.symbol, 'gme');
    expect([...root.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['No destinations']);
    expect(p.button.disabled).toBe(true);
  });

  it('counts an offer down on the clock and withdraws the buttons when it expires', async () => {
    const p = await panel();
    p.backend.emit('short-locate-update', request({}));
    p.backend.emit(
      'short-locate-update',
      request({
        id: 'L2',
        createdAt: at(-1),
        status: 'QUOTED',
        quote: { availableQuantity: 100, ratePerShare: 0.0125, totalCost: 1.25, expiresAt: at(75) },
      }),
    );
    const lines = () => [...root.querySelectorAll('.locate-line')];
    const clock = () => root.querySelector('.locate-countdown')!;
    const buttons = () => root.querySelector<HTMLElement>('.locate-buttons')!;
    expect(lines().map((l) => l.children[3].textContent)).toEqual(['QUOTED', 'PENDING']);
    expect([clock().textContent, clock().classList.contains('negative'), buttons().hidden]).toEqual(['1:15', false, false]);
    now += 65_000;
    await vi.advanceTimersByTimeAsync(1_000);
    expect([clock().textContent, clock().classList.contains('negative')]).toEqual(['10s', true]);
    p.backend.fail('accept_short_locate', 'offer withdrawn');
    root.querySelector<HTMLButtonElement>('.locate-accept')!.click();
    root.querySelector<HTMLButtonElement>('.locate-decline')!.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(p.backend.calls.filter((c) => c.cmd.endsWith('_short_locate') && c.cmd !== 'request_short_locate')).toEqual([
      { cmd: 'accept_short_locate', args: { locateId: 'L2' } },
    ]);
    expect(p.message.textContent).toBe('Error: offer withdrawn');
    now += 10_000;
    await vi.advanceTimersByTimeAsync(1_000);
    expect([clock().textContent, buttons().hidden]).toEqual(['expired', true]);

    // An update for a known id replaces its line in place.
    const line = lines()[0];
    p.backend.emit('short-locate-update', request({ id: 'L2', createdAt: at(-1), status: 'ACCEPTED' }));
    expect(lines()[0]).toBe(line);
    expect(line.children[3].textContent).toBe('ACCEPTED');
  });

  it('cuts a value longer than its column in its own cell, and shows it whole in the tooltip', async () => {
    takeDownAfterTest(withStyleSheets(themeCss, locatesCss));
    const p = await panel();
    p.backend.emit('short-locate-update', request({ symbol: 'VERYLONGSYMBOLNAME.WI', requestedQuantity: 1_234_567, status: 'QUOTED' }));
    const [, symbol, quantity, status, rate] = [...root.querySelector('.locate-line')!.children] as HTMLElement[];
    expect([symbol, quantity, status, rate].map((cell) => [cell.textContent, cell.title])).toEqual([
      ['VERYLONGSYMBOLNAME.WI', 'VERYLONGSYMBOLNAME.WI'],
      ['1234567', '1234567'],
      ['QUOTED', 'QUOTED'],
      ['-', '-'],
    ]);
    for (const cell of [symbol, quantity, status, rate]) {
      const look = ['min-width', 'overflow', 'text-overflow', 'white-space'].map((prop) => declaredStyle(cell, prop));
      expect(look).toEqual(['0px', 'hidden', 'ellipsis', 'nowrap']);
    }
  });
});
