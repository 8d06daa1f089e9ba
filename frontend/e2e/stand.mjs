// The stand of fakes (orvane-stand) as a real-window test runs it: started in a folder of its own, ready once it
// has said so, its stand.json read, its control port asked, stopped by closing its stdin.
import { mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, commandLine, exitOf, freshHome, until } from './harness.mjs';

// A script that runs the real window against the stand for each broker, from its command line
// (`--app PATH --stand PATH [--out DIR] [--brokers ibkr,dxtrade]`): its harness, the stand's path, the
// artifacts folder, the brokers and a fresh home (`root`) whose name begins with `homePrefix`.
export function standRun(script, homePrefix) {
  const { option, fail } = commandLine(`${script} --app PATH --stand PATH [--out DIR] [--brokers ibkr,dxtrade]`);
  const app = option('--app');
  const standPath = option('--stand');
  const out = option('--out') ?? join(process.cwd(), 'e2e-artifacts');
  const brokers = (option('--brokers') ?? 'ibkr,dxtrade').split(',');
  if (!app || !standPath) fail();
  const { root } = freshHome(homePrefix);
  return { harness: new Harness({ app, out, env: { ...process.env } }), standPath, out, brokers, root };
}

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

// Ends one launch of the app against `stand`: the app asked to close (killed when it does not), its driver, then
// the stand itself.
export async function endStandRun(harness, stand, { proc, driver, driverProc }) {
  await driver.invoke('close_window').catch(() => {});
  await exitOf(proc, 20000).catch(() => proc.kill('SIGKILL'));
  await harness.stopDriver(driver, driverProc);
  await stand.stop();
}
