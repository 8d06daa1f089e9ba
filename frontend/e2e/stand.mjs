// The stand of fakes (orvane-stand) as a real-window test runs it: started in a folder of its own, ready once it
// has said so, its stand.json read, its control port asked, stopped by closing its stdin.
import { mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { exitOf, until } from './harness.mjs';

export class Stand {
  constructor(proc, dir, description) {
    this.proc = proc;
    this.dir = dir;
    this.description = description;
    this.control = description.control;
  }

  // The environment the app runs in against this stand: its HOME, XDG folders and test CA.
  get env() {
    return this.description.env;
  }

  async request(method, path) {
    const response = await fetch(this.control + path, { method, signal: AbortSignal.timeout(10000) });
    const text = await response.text();
    if (!response.ok) throw new Error(`stand ${method} ${path}: ${response.status} ${text}`);
    return text === '' ? null : JSON.parse(text);
  }

  state() {
    return this.request('GET', '/state');
  }

  post(path) {
    return this.request('POST', path);
  }

  // Holds the market: the answer comes once no step is half sent, after every book has been sent whole once
  // more; it gives each symbol's best bid and ask as they stand.
  async pause() {
    return (await this.post('/market/pause')).touch;
  }

  resume() {
    return this.post('/market/resume');
  }

  // Runs `fn` with the market held, and lets it move again however `fn` ends.
  async whilePaused(fn) {
    const touch = await this.pause();
    try {
      return await fn(touch);
    } finally {
      await this.resume();
    }
  }

  async stop() {
    this.proc.stdin.end();
    await exitOf(this.proc, 10000).catch(() => this.proc.kill('SIGKILL'));
  }
}

// `options`: broker ("ibkr" or "dxtrade"), source ("quic", "websocket", "quic-tunnel", "broker"), openOrders.
// The stand's folder is made under `parent`.
export async function startStand(harness, standPath, parent, name, { broker, source, openOrders }) {
  const dir = mkdtempSync(join(parent, `stand-${name}-`));
  const args = ['--dir', dir, '--broker', broker, '--source', source];
  if (openOrders) args.push('--open-orders', String(openOrders));
  const proc = harness.start(`stand-${name}`, standPath, args, {}, { stdin: 'pipe' });
  const ended = proc.exited.then(({ code, signal }) => {
    throw new Error(`orvane-stand ended (${code ?? signal}) before it was ready: ${proc.output.stderr.slice(-2000)}`);
  });
  const ready = await Promise.race([
    until('the stand to be ready', () => proc.output.stdout.match(/stand ready (\S+)/), 60000),
    ended,
  ]);
  ended.catch(() => {});
  return new Stand(proc, dir, JSON.parse(readFileSync(ready[1], 'utf8')));
}
