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
 * own (it refuses a --user-data-dir among the arguments) and removes it on close.
 */
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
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
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) problems.push(`console: ${m.text()}`);
  });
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
