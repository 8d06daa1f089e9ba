// What every real-window test needs: its processes (each logged to the artifacts folder and killed at the end),
// the app started with WebKitWebDriver attached to it, waits with a time limit, the list of checks with their
// outcome (an app that died is a failure of its own, told with its signal), and a fresh HOME with XDG folders.
import { spawn } from 'node:child_process';
import { createWriteStream, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { constants as osConstants, tmpdir } from 'node:os';
import { join } from 'node:path';

export function commandLine(usage) {
  const argv = process.argv.slice(2);
  const option = (name) => {
    const i = argv.indexOf(name);
    return i >= 0 ? argv[i + 1] : undefined;
  };
  return { option, fail: () => (console.error(`usage: ${usage}`), process.exit(2)) };
}

// A fresh HOME with its XDG folders, as the app and the stand both lay them out.
export function freshHome(prefix) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const env = {
    HOME: root,
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CACHE_HOME: join(root, 'cache'),
    XDG_STATE_HOME: join(root, 'state'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  return { root, env };
}

function listenOnce(port) {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const { port: bound } = server.address();
      server.close(() => resolve(bound));
    });
  });
}

// A port for a process started next, which binds it itself. It is taken below the system's ephemeral range
// (32768 and up): a port the system handed out and took back can go to another test's socket before the app
// binds it, and the app's inspector then never starts.
export async function freePort() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    try {
      return await listenOnce(port);
    } catch {
      // in use: another one
    }
  }
  return listenOnce(0);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// An error `until` does not wait out: the thing waited for can no longer happen.
export class WaitFailed extends Error {}

export async function until(what, fn, timeoutMs = 15000, everyMs = 100) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (error) {
      if (error instanceof WaitFailed) throw error;
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await sleep(everyMs);
  }
}

export async function exitOf(child, timeoutMs) {
  const timeout = sleep(timeoutMs).then(() => 'timeout');
  const result = await Promise.race([child.exited, timeout]);
  if (result === 'timeout') throw new Error(`the process did not exit within ${timeoutMs} ms`);
  return result;
}

// Key order is not compared: WebDriver's own JSON does not keep it.
export function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.keys(value).sort().map((key) => [key, canonical(value[key])]));
  }
  return value;
}

export function expectEqual(actual, expected, what) {
  if (JSON.stringify(canonical(actual)) !== JSON.stringify(canonical(expected))) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

export class Driver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }
  async request(method, path, body, timeoutMs = 20000) {
    const response = await fetch(this.base + path, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : undefined,
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await response.json().catch(() => ({}));
    if (!response.ok) {
      const error = new Error(`${method} ${path}: ${response.status} ${json?.value?.error ?? ''} ${json?.value?.message ?? ''}`);
      error.webdriver = json?.value?.error;
      throw error;
    }
    return json.value;
  }
  async newSession() {
    const value = await this.request('POST', '/session', { capabilities: { alwaysMatch: {} } }, 30000);
    this.session = `/session/${value.sessionId}`;
  }
  handles() {
    return this.request('GET', `${this.session}/window/handles`);
  }
  handle() {
    return this.request('GET', `${this.session}/window`);
  }
  switchTo(handle) {
    return this.request('POST', `${this.session}/window`, { handle });
  }
  closeWindow() {
    return this.request('DELETE', `${this.session}/window`);
  }
  // `body` is an async function body; its result is the script's result.
  run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`;
    return this.request('POST', `${this.session}/execute/async`, { script, args }).then((result) => {
      if (!result || !result.ok) throw new Error(`page script failed: ${result?.error}`);
      return result.value;
    });
  }
  invoke(cmd, args = {}) {
    return this.run(
      `const reply = await window.__ORVANE_IPC__.post({ kind: 'invoke', cmd: args[0], args: args[1] });
       return reply;`,
      cmd,
      args,
    );
  }
  windowOp(op, args = {}) {
    return this.run(`return window.__ORVANE_IPC__.post({ ...args[1], kind: 'window', op: args[0] });`, op, args);
  }
  screenshot() {
    return this.request('GET', `${this.session}/screenshot`);
  }
  // Real key presses through the web view's input, in order: each entry is a key, or [modifier, key].
  async keys(...presses) {
    const actions = [];
    for (const press of presses) {
      const [modifier, key] = Array.isArray(press) ? press : [null, press];
      if (modifier) actions.push({ type: 'keyDown', value: modifier });
      actions.push({ type: 'keyDown', value: key }, { type: 'keyUp', value: key });
      if (modifier) actions.push({ type: 'keyUp', value: modifier });
    }
    await this.request('POST', `${this.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.request('DELETE', `${this.session}/actions`);
  }
  // A real pointer move through the web view's input, to `x`, `y` in the page's viewport.
  async pointTo(x, y) {
    const actions = [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) }];
    await this.request('POST', `${this.session}/actions`, {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
    });
  }
  async element(xpath) {
    const found = await this.request('POST', `${this.session}/element`, { using: 'xpath', value: xpath });
    return Object.values(found)[0];
  }
  click(element) {
    return this.request('POST', `${this.session}/element/${element}/click`, {});
  }
  async type(element, text) {
    await this.request('POST', `${this.session}/element/${element}/clear`, {});
    await this.request('POST', `${this.session}/element/${element}/value`, { text });
  }
  async quit() {
    if (this.session) await this.request('DELETE', this.session, undefined, 5000).catch(() => {});
  }
}

// Closes "main" as its close button does. The program then ends, and may take the page with it before WebDriver
// has the script's answer ("unknown error"): only the program's exit says whether the close worked.
export async function closeMainFromPage(driver) {
  await driver.run(`setTimeout(() => window.close(), 0); return true;`).catch(() => {});
}

// The shot is of the last painted frame; two frames make sure the texts just set are in it.
export async function screenshot(driver, out, name) {
  await driver.run(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
  const png = Buffer.from(await driver.screenshot(), 'base64');
  if (png.length < 100 || png.toString('latin1', 1, 4) !== 'PNG') throw new Error(`${name}: not a PNG`);
  writeFileSync(join(out, name), png);
}

export class Harness {
  // `env` is the whole environment of the processes started; `app` the path of orvane2.
  constructor({ app, out, env }) {
    this.app = app;
    this.out = out;
    // The web processes outlive a killed app for a moment; without a shader cache they write nothing into the
    // temporary HOME meanwhile, so it can be removed.
    // Where to paint is the app's own choice, as on a trader's machine: under Xvfb, whose only GL is Mesa's
    // software rasteriser, it paints on the CPU.
    this.env = { MESA_SHADER_CACHE_DISABLE: 'true', ...env };
    this.children = new Set();
    this.apps = [];
    this.results = [];
    this.failed = 0;
    mkdirSync(out, { recursive: true });
  }

  // `stdin: 'pipe'` gives the child a stdin that closes when this process ends, however it ends.
  start(name, command, args, extraEnv = {}, { stdin = 'ignore' } = {}) {
    const log = createWriteStream(join(this.out, `${name}.log`));
    const child = spawn(command, args, { env: { ...this.env, ...extraEnv }, stdio: [stdin, 'pipe', 'pipe'] });
    child.stdout.pipe(log);
    child.stderr.pipe(log);
    child.output = { stdout: '', stderr: '' };
    // What this side sent it, so that its own kills are not taken for deaths.
    child.sent = new Set();
    const kill = child.kill.bind(child);
    child.kill = (signal = 'SIGTERM') => {
      child.sent.add(signal);
      return kill(signal);
    };
    child.stdout.on('data', (data) => (child.output.stdout += data));
    child.stderr.on('data', (data) => (child.output.stderr += data));
    this.children.add(child);
    child.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        this.children.delete(child);
        resolve({ code, signal });
      });
    });
    return child;
  }

  // One run of the application with a driver attached to it.
  async launch(run, { args = [], extraEnv = {} } = {}) {
    const inspectorPort = await freePort();
    const driverPort = await freePort();
    const proc = this.start(`orvane2-${run}`, this.app, args, {
      ...extraEnv,
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
    });
    this.watchApp(proc, run);
    const driverProc = this.start(`webdriver-${run}`, 'WebKitWebDriver', [
      `--port=${driverPort}`,
      `--target=127.0.0.1:${inspectorPort}`,
    ]);
    const driver = new Driver(driverPort);
    const started = Date.now();
    await until('WebKitWebDriver', () => driver.request('GET', '/status', undefined, 2000).then((s) => s.ready), 20000, 100);
    const driverUp = Date.now() - started;
    await until('a session on orvane2', () => driver.newSession().then(() => true), 30000, 200);
    const sessionUp = Date.now() - started;
    await until('the main page', () => driver.run(`return !!window.__ORVANE_IPC__ && document.readyState === 'complete';`));
    this.results.push(`     run ${run}: driver ${driverUp} ms, session ${sessionUp} ms, page ${Date.now() - started} ms`);
    return { proc, driver, driverProc };
  }

  async stopDriver(driver, driverProc) {
    await driver.quit();
    driverProc.kill('SIGTERM');
    await exitOf(driverProc, 5000).catch(() => driverProc.kill('SIGKILL'));
  }

  // A run of the app that ends by a signal nobody here sent, or with a code other than 0 or the one that a signal
  // sent here gives, died: WebDriver alone would only say "unknown error", then "invalid session id".
  watchApp(proc, run) {
    const app = { run, ended: false, death: null, reported: false, pageDeaths: [] };
    this.apps.push(app);
    // The app says so when a window's web process ends; it reloads the window, but the page's state is gone.
    // Its log records go to standard output; both streams are read, each whole line once.
    for (const stream of ['stdout', 'stderr']) {
      let scanned = 0;
      proc[stream].on('data', () => {
        const text = proc.output[stream];
        const end = text.lastIndexOf('\n') + 1;
        for (const match of text.slice(scanned, end).matchAll(/window (\S+): its web process ended \(([^)]*)\)/g)) {
          app.pageDeaths.push(`the web process of window ${match[1]} ended (${match[2]})`);
        }
        scanned = Math.max(scanned, end);
      });
    }
    proc.exited.then(({ code, signal }) => {
      app.ended = true;
      const expected = [0, ...[...proc.sent].map((s) => 128 + (osConstants.signals[s] ?? 0))];
      if (signal && !proc.sent.has(signal)) app.death = `killed by ${signal}`;
      else if (signal === null && !expected.includes(code)) app.death = `exited with code ${code}`;
    });
    app.exited = proc.exited;
  }

  deaths() {
    return this.apps.filter((app) => app.death);
  }

  // Each death is one failure of its own, told once; `during` names the check that saw it. A web process that
  // ended is one too.
  reportDeaths(during) {
    const when = during ? `, during "${during}"` : '';
    for (const app of this.apps) {
      for (const death of app.pageDeaths.splice(0)) {
        this.failed += 1;
        this.results.push(`FAIL ${death} (run ${app.run})${when}`);
      }
    }
    for (const app of this.deaths()) {
      if (app.reported) continue;
      app.reported = true;
      this.failed += 1;
      this.results.push(`FAIL orvane2 died (run ${app.run}): ${app.death}${when}`);
    }
  }

  async check(name, fn) {
    const started = Date.now();
    try {
      await fn();
      this.results.push(`ok   ${name} (${Date.now() - started} ms)`);
      this.reportDeaths(name);
      return true;
    } catch (error) {
      // A WebDriver error may come just before the app's exit is seen: give a running app a moment to show it.
      const running = this.apps.filter((app) => !app.ended).map((app) => app.exited);
      if (running.length > 0) await Promise.race([Promise.any(running), sleep(2000)]);
      const died = this.deaths().find((app) => !app.reported);
      this.failed += 1;
      this.results.push(`FAIL ${name}: ${died ? `orvane2 died: ${died.death}; ` : ''}${error.stack ?? error}`);
      this.reportDeaths(name);
      return false;
    }
  }

  note(line) {
    this.results.push(`     ${line}`);
  }

  // Runs `body` under an overall time limit, then kills what is left, removes `root`, prints the outcome and exits.
  // The limit only guards against a hang: ctest scales it (ORVANE_E2E_TIME_SCALE) with its own, for a busy machine.
  async main(body, { limitMs, root, what }) {
    const scale = Math.max(1, Number(process.env.ORVANE_E2E_TIME_SCALE) || 1);
    const guard = setTimeout(() => {
      console.error(`${what}: overall time limit reached`);
      this.reportDeaths();
      for (const line of this.results) console.error(line);
      for (const child of this.children) child.kill('SIGKILL');
      process.exit(1);
    }, limitMs * scale);
    try {
      await body();
    } catch (error) {
      this.failed += 1;
      this.results.push(`FAIL setup: ${error.stack ?? error}`);
    } finally {
      clearTimeout(guard);
      this.reportDeaths();
      const left = [...this.children];
      for (const child of left) child.kill('SIGKILL');
      await Promise.race([Promise.all(left.map((child) => child.exited)), sleep(5000)]);
      this.reportDeaths();
      // The web processes of a killed app may still be writing their caches for a moment.
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      } catch (error) {
        console.error(`could not remove ${root}: ${error.message}`);
      }
    }
    for (const line of this.results) console.log(line);
    const passed = this.results.filter((r) => r.startsWith('ok ')).length;
    console.log(`${passed} passed, ${this.failed} failed`);
    console.log(`artifacts (screenshots, logs): ${this.out}`);
    process.exit(this.failed === 0 ? 0 : 1);
  }
}
