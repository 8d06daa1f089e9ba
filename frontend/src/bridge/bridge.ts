// The page's only way to the backend: named commands (invoke) and named events (listen), plus operations on the
// page's own window. The desktop shell puts window.__ORVANE_IPC__ into our pages before any of their code runs.

export interface IpcReply {
  ok: boolean;
  value?: unknown;
  error?: string;
}

export interface Ipc {
  post(message: Record<string, unknown>): Promise<IpcReply>;
}

export interface EventMeta {
  event: string;
  target: string;
}

export type EventHandler<T = unknown> = (payload: T, meta: EventMeta) => void;
export type Unlisten = () => void;

declare global {
  interface Window {
    __ORVANE_IPC__?: Ipc;
  }
}

// The DOM event through which the shell delivers backend events; detail is {event, target, payload}.
export const IPC_EVENT = 'orvane-ipc';

const NO_SHELL = 'The desktop shell is not available';

// The text of a failure, whatever was thrown: the backend rejects with its error text.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

async function post(message: Record<string, unknown>): Promise<unknown> {
  const ipc = window.__ORVANE_IPC__;
  if (!ipc) throw NO_SHELL;
  let reply: IpcReply;
  try {
    reply = await ipc.post(message);
  } catch (error) {
    throw errorText(error);
  }
  if (!reply || typeof reply !== 'object') throw 'The desktop shell gave no answer';
  if (!reply.ok) throw reply.error ?? 'The command failed';
  return reply.value ?? null;
}

// Keys whose value is undefined are left out, so the backend sees them as absent.
function withoutUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

// JSON has no NaN or infinity: the shell would receive null in its place, which the backend reads as no value
// at all, so that a limit close without its price would go out at market. Such a number never leaves the page.
function notFinite(args: Record<string, unknown>): string | undefined {
  for (const [key, value] of Object.entries(args)) {
    if (typeof value === 'number' && !Number.isFinite(value)) return `${key} must be a finite number, not ${value}`;
  }
  return undefined;
}

// Resolves with the command's JSON answer; rejects with the backend's error text (a string).
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const refused = notFinite(args);
  if (refused !== undefined) return Promise.reject(refused);
  return post({ kind: 'invoke', cmd, args: withoutUndefined(args) }) as Promise<T>;
}

interface Subscription {
  handler: EventHandler;
  target?: string;
}

const subscriptions = new Map<string, Set<Subscription>>();
let receiving = false;

function receive(event: Event): void {
  const detail = (event as CustomEvent).detail as { event?: unknown; target?: unknown; payload?: unknown } | null;
  if (!detail || typeof detail.event !== 'string') return;
  const subs = subscriptions.get(detail.event);
  if (!subs) return;
  const meta: EventMeta = { event: detail.event, target: typeof detail.target === 'string' ? detail.target : '' };
  // A copy: a handler may unlisten while we deliver.
  for (const sub of [...subs]) {
    if (sub.target !== undefined && sub.target !== meta.target) continue;
    try {
      sub.handler(detail.payload ?? null, meta);
    } catch (error) {
      console.error(`[bridge] handler of ${meta.event} failed:`, error);
    }
  }
}

// Subscribes to a backend event whatever window it is addressed to, unless `target` names one.
export function listen<T = unknown>(event: string, handler: EventHandler<T>, options: { target?: string } = {}): Unlisten {
  if (!receiving) {
    window.addEventListener(IPC_EVENT, receive);
    receiving = true;
  }
  const sub: Subscription = { handler: handler as EventHandler, target: options.target };
  let subs = subscriptions.get(event);
  if (!subs) {
    subs = new Set();
    subscriptions.set(event, subs);
  }
  subs.add(sub);
  return () => {
    const current = subscriptions.get(event);
    if (!current) return;
    current.delete(sub);
    if (current.size === 0) subscriptions.delete(event);
  };
}

let readySent: Promise<void> | undefined;

// Tells the shell the page listens now: events held for this window until then are delivered. Once per page.
export function ready(): Promise<void> {
  if (!readySent) readySent = post({ kind: 'ready' }).then(() => undefined);
  return readySent;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

function windowOp(op: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return post({ ...args, kind: 'window', op });
}

// The page's own window. Sizes and positions are physical pixels.
export const currentWindow = {
  setTitle: (title: string): Promise<void> => windowOp('set_title', { title }).then(() => undefined),
  title: (): Promise<string> => windowOp('title') as Promise<string>,
  setSize: (size: PhysicalSize): Promise<void> =>
    windowOp('set_size', { width: size.width, height: size.height }).then(() => undefined),
  innerSize: (): Promise<PhysicalSize> => windowOp('inner_size') as Promise<PhysicalSize>,
  setPosition: (position: PhysicalPosition): Promise<void> =>
    windowOp('set_position', { x: position.x, y: position.y }).then(() => undefined),
  outerPosition: (): Promise<PhysicalPosition> => windowOp('outer_position') as Promise<PhysicalPosition>,
  setAlwaysOnTop: (on: boolean): Promise<void> => windowOp('set_always_on_top', { on }).then(() => undefined),
  scaleFactor: (): Promise<number> => windowOp('scale_factor') as Promise<number>,
  onResized: (handler: (size: PhysicalSize) => void): Unlisten =>
    listen<PhysicalSize>('orvane://resize', (size) => handler(size)),
  onMoved: (handler: (position: PhysicalPosition) => void): Unlisten =>
    listen<PhysicalPosition>('orvane://move', (position) => handler(position)),
};
