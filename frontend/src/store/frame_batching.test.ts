import { describe, expect, it } from 'vitest';
import type { DepthUpdatePayload, TradeUpdatePayload } from '../bridge/contract';
import { FakeBackend } from '../testing/fake_backend';
import { FakeFrames } from '../testing/fake_frames';
import { MAX_TRADES } from './trades';
import { WindowStore } from './window_store';

function depth(update_count: number, best_bid: number | null = 10, best_ask: number | null = 10.05): DepthUpdatePayload {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid,
    best_ask,
    update_count,
    pressure: 1,
    pressure_z: null,
    cum100: 0,
    cum20: 0,
    cum5: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
  };
}

const trade = (price: number, time = 't'): TradeUpdatePayload => ({ time, price, size: 100, exchange: 'Q' });

function setup() {
  const backend = new FakeBackend();
  const frames = new FakeFrames();
  const store = new WindowStore({ backend, frames, storage: undefined });
  store.initListeners();
  const renders = { depth: 0, trades: 0 };
  store.watch(['depthData'], () => (renders.depth += 1));
  store.watch(['trades'], () => (renders.trades += 1));
  renders.depth = 0;
  renders.trades = 0;
  return { store, backend, frames, renders };
}

describe('depth batching', () => {
  it('applies 100 updates of one frame as one render of the last', () => {
    const { store, backend, frames, renders } = setup();
    for (let i = 1; i <= 100; i += 1) backend.emit('depth-update', depth(i));
    expect(frames.requested).toBe(1);
    expect(store.state.depthData).toBeNull();
    frames.frame();
    expect(renders.depth).toBe(1);
    expect(store.state.depthData?.update_count).toBe(100);
    frames.frame();
    expect(renders.depth).toBe(1);
    backend.emit('depth-update', depth(101));
    frames.frame();
    expect([renders.depth, store.state.depthData?.update_count]).toEqual([2, 101]);
  });
});

describe('trade batching', () => {
  it('puts the trades of one frame on top newest first, in one render', () => {
    const { store, backend, frames, renders } = setup();
    backend.emit('trade-update', trade(1, 'a'));
    frames.frame();
    backend.emit('trade-update', trade(2, 'b'));
    backend.emit('trades-batch', [trade(3, 'c'), trade(4, 'd')]);
    backend.emit('trade-update', trade(5, 'e'));
    expect(frames.scheduled).toBe(1);
    frames.frame();
    expect(renders.trades).toBe(2);
    expect(store.state.trades.map((t) => t.time)).toEqual(['e', 'd', 'c', 'b', 'a']);
  });

  it.each([
    ['a full list and 5 new trades keep the limit', MAX_TRADES, 5, MAX_TRADES],
    ['a frame of 250 shows all 250', 10, 250, 250],
    ['a short list grows', 3, 2, 5],
  ])('%s', (_name, shown, arriving, expected) => {
    const { store, backend, frames } = setup();
    backend.emit('trades-batch', Array.from({ length: shown }, (_, i) => trade(1, `old-${i}`)));
    frames.frame();
    backend.emit('trades-batch', Array.from({ length: arriving }, (_, i) => trade(1, `new-${i}`)));
    frames.frame();
    const times = store.state.trades.map((t) => t.time);
    expect(times.length).toBe(expected);
    expect(times.slice(0, arriving)).toEqual(Array.from({ length: arriving }, (_, i) => `new-${arriving - 1 - i}`));
    // What stays of the old list is its newest part.
    const keptOld = Math.max(0, Math.min(shown, MAX_TRADES - arriving));
    expect(times.slice(arriving)).toEqual(Array.from({ length: keptOld }, (_, i) => `old-${shown - 1 - i}`));
  });

  it('brings a list longer than the limit back to the limit with the next trade', () => {
    const { store, backend, frames } = setup();
    backend.emit('trades-batch', Array.from({ length: 250 }, () => trade(1)));
    frames.frame();
    backend.emit('trade-update', trade(2));
    frames.frame();
    expect(store.state.trades.length).toBe(MAX_TRADES);
    expect(store.state.trades[0].price).toBe(2);
  });

  it.each([
    ['without depth data every trade is neutral', null, 10.05, 'neutral'],
    ['at the best ask is a buy', depth(1, 10, 10.05), 10.05, 'buy'],
    ['above the best ask is a buy', depth(1, 10, 10.05), 11, 'buy'],
    ['at the best bid is a sell', depth(1, 10, 10.05), 10, 'sell'],
    ['inside the spread is neutral', depth(1, 10, 10.05), 10.02, 'neutral'],
    ['in a crossed book both hold and it is a buy', depth(1, 10.1, 10), 10.05, 'buy'],
    ['a book without an ask side sells at the bid', depth(1, 10, null), 9, 'sell'],
  ])('%s', (_name, book, price, side) => {
    const { store, backend, frames } = setup();
    if (book) {
      backend.emit('depth-update', book);
      frames.frame();
    }
    backend.emit('trade-update', trade(price));
    frames.frame();
    expect(store.state.trades[0].side).toBe(side);
  });

  it('classifies against the book on show, not one still waiting for its frame', () => {
    const { store, backend, frames } = setup();
    backend.emit('depth-update', depth(1, 10, 10.05));
    backend.emit('trade-update', trade(10.05));
    frames.frame();
    expect(store.state.trades[0].side).toBe('neutral');
  });
});

describe('a new market-data session', () => {
  it('drops the pending book and the buffered trades and cancels their frames', () => {
    const { store, backend, frames } = setup();
    backend.emit('trade-update', trade(1, 'old'));
    frames.frame();
    backend.emit('depth-update', depth(7));
    backend.emit('trade-update', trade(2, 'buffered'));
    backend.emit('l2-connection-status', { connected: true, symbol: 'MSFT', protocol: 'ws', level: 'l2' });
    expect(frames.scheduled).toBe(0);
    frames.frame();
    expect(store.state.depthData).toBeNull();
    expect(store.state.trades).toEqual([]);
    backend.emit('depth-update', depth(8));
    frames.frame();
    expect(store.state.depthData?.update_count).toBe(8);
  });

  it('depth off keeps the last book but drops what is pending; depth on drops nothing', () => {
    const { store, backend, frames } = setup();
    backend.emit('depth-update', depth(1));
    frames.frame();
    backend.emit('depth-update', depth(2));
    backend.emit('depth-toggle', { level: 'l2' });
    frames.frame();
    expect(store.state.depthData?.update_count).toBe(2);
    backend.emit('depth-update', depth(3));
    backend.emit('depth-toggle', { level: 'l1' });
    frames.frame();
    expect(store.state.depthData?.update_count).toBe(2);
  });
});
