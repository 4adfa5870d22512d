// The two engines the page must draw right: Debian's chromium (through playwright-core) and
// WebKitGTK, the engine of the Linux window (its MiniBrowser through WebKitWebDriver, on a
// private Xvfb display). Both give the page a viewport of the window's size and run
// self-contained functions in it.

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync } from 'node:fs';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser, WINDOW } from './browser';
import { freePort } from './ports';

export const WEBKIT_DRIVER = '/usr/bin/WebKitWebDriver';
export const WEBKIT_BROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
export const webkitAvailable = existsSync(WEBKIT_DRIVER) && existsSync(WEBKIT_BROWSER) && existsSync('/usr/bin/Xvfb');

/** A function run in the page: it must use nothing but its argument and the page's globals. */
export type PageFunction<A, R> = (arg: A) => R | Promise<R>;

export interface Engine {
  readonly name: string;
  /** Loads the address and waits until the document has loaded. */
  open(url: string): Promise<void>;
  run<A, R>(fn: PageFunction<A, R>, arg: A): Promise<R>;
  close(): Promise<void>;
}

const DEADLINE_MS = 30000;

/** Runs `fn` in the page until it gives a truthy value; fails with `what` after 30 s. */
export async function waitIn<A, R>(engine: Engine, what: string, fn: PageFunction<A, R>, arg: A): Promise<R> {
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    const value = await engine.run(fn, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${engine.name}: ${what} did not happen`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const loaded = () => document.readyState === 'complete';

class ChromiumEngine implements Engine {
  readonly name = 'chromium';
  private page?: Page;

  constructor(private readonly browser: Browser) {}

  static async start(): Promise<ChromiumEngine> {
    return new ChromiumEngine(await launchBrowser());
  }

  async open(url: string): Promise<void> {
    this.page ??= await (await this.browser.newContext({ viewport: WINDOW })).newPage();
    await this.page.goto(url);
    await waitIn(this, 'the page load', loaded, undefined);
  }

  run<A, R>(fn: PageFunction<A, R>, arg: A): Promise<R> {
    if (!this.page) throw new Error('no page is open');
    return this.page.evaluate<R, unknown>(fn as (arg: unknown) => R | Promise<R>, arg);
  }

  close(): Promise<void> {
    return this.browser.close();
  }
}

function spawnQuiet(program: string, args: string[], env: NodeJS.ProcessEnv = process.env): ChildProcess {
  return spawn(program, args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'], env });
}

/** Xvfb on a display number it picks itself; resolves with ":N" once it listens. */
function startDisplay(): Promise<{ display: string; xvfb: ChildProcess }> {
  const xvfb = spawnQuiet('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp']);
  return new Promise((resolve, reject) => {
    let number = '';
    xvfb.stdio[3]!.on('data', (d) => {
      number += d;
      if (number.includes('\n')) resolve({ display: `:${number.trim()}`, xvfb });
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

function stopProcess(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const ended = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  child.kill('SIGTERM');
  return ended;
}

class WebKitEngine implements Engine {
  readonly name = 'webkitgtk';
  private session = '';

  private constructor(
    private readonly base: string,
    private readonly processes: ChildProcess[],
  ) {}

  private async call(method: string, path: string, body?: unknown): Promise<unknown> {
    const reply = await fetch(`${this.base}${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = (await reply.json()) as { value: unknown };
    if (!reply.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  static async start(): Promise<WebKitEngine> {
    const { display, xvfb } = await startDisplay();
    const port = await freePort();
    const driver = spawnQuiet(WEBKIT_DRIVER, [`--port=${port}`], { ...process.env, DISPLAY: display });
    const engine = new WebKitEngine(`http://127.0.0.1:${port}`, [driver, xvfb]);
    const deadline = Date.now() + DEADLINE_MS;
    while (!(await engine.call('GET', '/status').catch(() => undefined))) {
      if (driver.exitCode !== null || Date.now() > deadline) throw new Error('WebKitWebDriver did not start');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const session = (await engine.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: WEBKIT_BROWSER, args: ['--automation'] } } },
    })) as { sessionId: string };
    engine.session = `/session/${session.sessionId}`;
    return engine;
  }

  async open(url: string): Promise<void> {
    await this.call('POST', `${this.session}/url`, { url });
    // The browser's own bar takes part of the window: size it so the page gets the window's viewport.
    const [width, height] = await this.run(() => [outerWidth - innerWidth, outerHeight - innerHeight], undefined);
    await this.call('POST', `${this.session}/window/rect`, { width: WINDOW.width + width, height: WINDOW.height + height });
    await waitIn(this, 'the page load', loaded, undefined);
  }

  async run<A, R>(fn: PageFunction<A, R>, arg: A): Promise<R> {
    const script =
      `const done = arguments[arguments.length - 1];` +
      `Promise.resolve((${fn.toString()})(arguments[0])).then((value) => done({ value }), (e) => done({ error: String(e) }));`;
    const result = (await this.call('POST', `${this.session}/execute/async`, { script, args: [arg ?? null] })) as {
      value?: R;
      error?: string;
    };
    if (result.error !== undefined) throw new Error(`${this.name}: ${result.error}`);
    return result.value as R;
  }

  async close(): Promise<void> {
    if (this.session) await this.call('DELETE', this.session).catch(() => undefined);
    for (const child of this.processes) await stopProcess(child);
  }
}

/** The engines this machine has: chromium always, WebKitGTK where its driver is installed. */
export const ENGINES: Array<[string, () => Promise<Engine>]> = [
  ['chromium', ChromiumEngine.start],
  ...(webkitAvailable ? [['webkitgtk', WebKitEngine.start] as [string, () => Promise<Engine>]] : []),
];
