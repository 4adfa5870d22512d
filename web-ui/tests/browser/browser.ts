// Debian's chromium driven by playwright-core, and the checks every page must pass: it
// asks nothing of any host but its own and breaks no rule of its Content-Security-Policy.

import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

export const CHROMIUM = process.env.BM_CHROMIUM ?? '/usr/bin/chromium';
export const WINDOW = { width: 510, height: 760 };
export const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; " +
  "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface Session {
  context: BrowserContext;
  page: Page;
  /** Console errors, CSP reports and requests to other hosts seen so far. */
  problems: string[];
  close(): Promise<void>;
}

/**
 * One chromium for a test file. Playwright starts it with a fresh profile directory of its
 * own (it refuses a --user-data-dir among the arguments) and removes it on close. `env`
 * replaces the environment it is started with.
 */
export function launchBrowser(env?: NodeJS.ProcessEnv): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS, env });
}

/** A fresh context (storage, cookies, permissions) on one page of the given origin. */
export async function openSession(
  browser: Browser,
  origin: string,
  options: { locale?: string; storedLanguage?: string } = {},
): Promise<Session> {
  const context = await browser.newContext({
    viewport: WINDOW,
    locale: options.locale ?? 'en-US',
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  if (options.storedLanguage !== undefined) {
    await context.addInitScript((lang) => window.localStorage.setItem('lang', lang), options.storedLanguage);
  }
  const page = await context.newPage();
  const problems: string[] = [];
  const host = new URL(origin).host;
  page.on('console', (m) => {
    // The API answers refusals with 4xx and 5xx codes; the page reads only their bodies.
    if (/the server responded with a status of [45]\d\d/.test(m.text())) return;
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on('requestfailed', (r) => problems.push(`failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`));
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.protocol.startsWith('http') && url.host !== host) problems.push(`request to ${r.url()}`);
  });
  return {
    context,
    page,
    problems,
    close: () => context.close(),
  };
}

/** The session a test works with: opened on a path of the page, closed after the test. */
export class CurrentSession {
  private session?: Session;

  constructor(private readonly browser: () => Browser) {}

  /** `beforeLoad` runs on the page before it loads, to set up request routes. */
  async open(
    origin: string,
    path: string,
    options: Parameters<typeof openSession>[2] = {},
    beforeLoad?: (page: Page) => Promise<unknown>,
  ): Promise<Page> {
    this.session = await openSession(this.browser(), origin, options);
    await beforeLoad?.(this.session.page);
    await this.session.page.goto(`${origin}${path}`);
    await this.session.page.locator('.banner-title').waitFor();
    return this.session.page;
  }

  get it(): Session {
    if (!this.session) throw new Error('no session is open');
    return this.session;
  }

  /** The text of the first element that matches, read anew at every call. */
  textOf(selector: string): () => Promise<string> {
    return () => this.it.page.locator(selector).first().innerText();
  }

  /** Closes the session; gives the problems its page showed. */
  async close(): Promise<string[]> {
    const problems = this.session?.problems ?? [];
    await this.session?.close();
    this.session = undefined;
    return problems;
  }
}

/** Which of the language selector's choices is checked (-1 for none); run in the page. */
export const checkedIndex = (choices: Element[]) => choices.findIndex((c) => c.getAttribute('aria-checked') === 'true');
