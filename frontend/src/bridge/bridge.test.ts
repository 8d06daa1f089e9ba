import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Bridge = typeof import('./bridge');

// A fresh module per test: the bridge keeps its subscriptions and its ready promise per page.
async function freshBridge(): Promise<Bridge> {
  vi.resetModules();
  return import('./bridge');
}

function fakeShell(answer: (message: Record<string, unknown>) => unknown) {
  const posted: Record<string, unknown>[] = [];
  window.__ORVANE_IPC__ = {
    post: vi.fn(async (message: Record<string, unknown>) => {
      posted.push(message);
      return answer(message) as never;
    }),
  };
  return posted;
}

function deliver(detail: unknown) {
  window.dispatchEvent(new CustomEvent('orvane-ipc', { detail }));
}

afterEach(() => {
  delete window.__ORVANE_IPC__;
  vi.restoreAllMocks();
});

describe('invoke', () => {
  it('sends the command with its arguments, leaving undefined keys out, and resolves with the answer', async () => {
    const bridge = await freshBridge();
    const posted = fakeShell(() => ({ ok: true, value: { id: 7 } }));
    const answer = await bridge.invoke('place_order', { symbol: 'AAPL', price: undefined, stopPrice: null });
    expect(answer).toEqual({ id: 7 });
    expect(posted).toEqual([{ kind: 'invoke', cmd: 'place_order', args: { symbol: 'AAPL', stopPrice: null } }]);
  });

  it.each([
    ['NaN', Number.NaN],
    ['infinity', Number.POSITIVE_INFINITY],
    ['minus infinity', Number.NEGATIVE_INFINITY],
  ])('refuses a number that is %s, which the shell would read as no value, and sends nothing', async (_name, price) => {
    const bridge = await freshBridge();
    const posted = fakeShell(() => ({ ok: true }));
    await expect(bridge.invoke('close_symbol_position', { symbol: 'AAPL', fraction: 1, price })).rejects.toBe(
      `price must be a finite number, not ${price}`,
    );
    expect(posted).toEqual([]);
    // No price at all is still a market close.
    await bridge.invoke('close_symbol_position', { symbol: 'AAPL', fraction: 1, price: null });
    expect(posted).toHaveLength(1);
  });

  it('resolves null for a command without a value', async () => {
    const bridge = await freshBridge();
    fakeShell(() => ({ ok: true }));
    await expect(bridge.invoke('refresh')).resolves.toBeNull();
  });

  it.each([
    ['the backend error text', () => ({ ok: false, error: 'Not connected' }), 'Not connected'],
    ['a rejected post, as its message', () => Promise.reject(new Error('channel closed')), 'channel closed'],
    ['a rejected post with a bare text', () => Promise.reject('refused'), 'refused'],
    ['a malformed reply', () => 'nonsense', 'The desktop shell gave no answer'],
  ])('rejects with %s', async (_name, answer, text) => {
    const bridge = await freshBridge();
    fakeShell(answer);
    await expect(bridge.invoke('connect_broker')).rejects.toBe(text);
  });

  it('rejects with a text when the page runs outside the desktop shell', async () => {
    const bridge = await freshBridge();
    await expect(bridge.invoke('get_version')).rejects.toBe('The desktop shell is not available');
  });
});

describe('listen', () => {
  let bridge: Bridge;
  beforeEach(async () => {
    bridge = await freshBridge();
  });

  it('hands each event its payload, whatever window it was addressed to', () => {
    const seen: unknown[] = [];
    bridge.listen('state-update', (payload, meta) => seen.push([payload, meta.target]));
    deliver({ event: 'state-update', target: 'main', payload: { state: 1 } });
    deliver({ event: 'state-update', target: '', payload: { state: 2 } });
    deliver({ event: 'depth-update', target: 'main', payload: {} });
    expect(seen).toEqual([
      [{ state: 1 }, 'main'],
      [{ state: 2 }, ''],
    ]);
  });

  it('filters on a target when asked to', () => {
    const seen: unknown[] = [];
    bridge.listen('orvane://resize', (payload) => seen.push(payload), { target: 'main' });
    deliver({ event: 'orvane://resize', target: 'detached-panel', payload: { width: 1 } });
    deliver({ event: 'orvane://resize', target: 'main', payload: { width: 2 } });
    expect(seen).toEqual([{ width: 2 }]);
  });

  it('stops after unlisten, and a throwing handler stops no other', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    const unlisten = bridge.listen('connection-status', () => seen.push('first'));
    bridge.listen('connection-status', () => {
      throw new Error('boom');
    });
    bridge.listen('connection-status', () => seen.push('third'));
    deliver({ event: 'connection-status', target: '', payload: null });
    unlisten();
    deliver({ event: 'connection-status', target: '', payload: null });
    expect(seen).toEqual(['first', 'third', 'third']);
  });

  it('gives a missing payload as null and ignores events that are not ours', () => {
    const seen: unknown[] = [];
    bridge.listen('detached-panel-closed', (payload) => seen.push(payload));
    deliver({ event: 'detached-panel-closed', target: '' });
    deliver(null);
    deliver({ target: 'main' });
    expect(seen).toEqual([null]);
  });
});

describe('ready and window operations', () => {
  it('tells the shell once that the page listens', async () => {
    const bridge = await freshBridge();
    const posted = fakeShell(() => ({ ok: true, value: null }));
    await Promise.all([bridge.ready(), bridge.ready()]);
    expect(posted).toEqual([{ kind: 'ready' }]);
  });

  it('sends window operations for the page own window', async () => {
    const bridge = await freshBridge();
    const posted = fakeShell((m) => ({ ok: true, value: m.op === 'inner_size' ? { width: 10, height: 20 } : null }));
    await bridge.currentWindow.setTitle('Orvane2 v1');
    await bridge.currentWindow.setSize({ width: 800, height: 600 });
    await bridge.currentWindow.setPosition({ x: -5, y: 3 });
    await bridge.currentWindow.setAlwaysOnTop(true);
    expect(await bridge.currentWindow.innerSize()).toEqual({ width: 10, height: 20 });
    expect(posted).toEqual([
      { title: 'Orvane2 v1', kind: 'window', op: 'set_title' },
      { width: 800, height: 600, kind: 'window', op: 'set_size' },
      { x: -5, y: 3, kind: 'window', op: 'set_position' },
      { on: true, kind: 'window', op: 'set_always_on_top' },
      { kind: 'window', op: 'inner_size' },
    ]);
  });

  it('reports resizes and moves of the window', async () => {
    const bridge = await freshBridge();
    const sizes: unknown[] = [];
    const moves: unknown[] = [];
    bridge.currentWindow.onResized((size) => sizes.push(size));
    bridge.currentWindow.onMoved((position) => moves.push(position));
    deliver({ event: 'orvane://resize', target: 'main', payload: { width: 1400, height: 800 } });
    deliver({ event: 'orvane://move', target: 'main', payload: { x: 10, y: 20 } });
    expect(sizes).toEqual([{ width: 1400, height: 800 }]);
    expect(moves).toEqual([{ x: 10, y: 20 }]);
  });
});
