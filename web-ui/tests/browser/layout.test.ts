// The page as the window's engines draw it, at the window's size, in both languages: names
// outside the page's own characters in real glyphs rather than boxes (the machine has no
// Japanese font of its own), a readable language selector, whole button labels, the
// fingerprint broken only between bytes, an unnamed end shown by its UUID, and the update
// card while the check is under way. Also the user manual as installed, with its font.

import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { TEXTS } from '../../src/texts';
import { launchBrowser, WINDOW } from './browser';
import { ENGINES, waitIn, type Engine } from './engines';
import { MockServer } from './mock_server';

const root = join(import.meta.dirname, '../..');
const dist = process.env.BM_WEB_UI_DIST_DIR ?? join(root, 'dist');
const manualFont = process.env.BM_MANUAL_FONT_DIR;

/** Characters that no text of the page holds: an end's name made of them needs the whole font. */
const RARE = '鬱蒼';
const END_NAME = `${RARE}とした森のEnd`;
const NAMED = '7d2c4b1a-5e6f-4a8b-9c0d-1e2f3a4b5c6d';
const UNNAMED = 'a1b2c3d4-e5f6-4711-8899-aabbccddeeff';

const der = Buffer.from(Array.from({ length: 420 }, (_, i) => (i * 7 + 5) % 256));
const pem = `-----BEGIN CERTIFICATE-----\n${der.toString('base64').replace(/(.{64})/g, '$1\n')}\n-----END CERTIFICATE-----\n`;
const fingerprint = createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g)!.join(':');

// ---- Functions run in the page: self-contained, they use only their argument. ----

/**
 * For each character, whether it is drawn as the box of a missing glyph: drawn in the
 * element's font, its pixels equal those of an unassigned code point.
 */
const drawnAsBoxes = async ({ selector, chars }: { selector: string; chars: string }) => {
  await document.fonts.ready;
  const element = document.querySelector(selector);
  if (!element) return undefined;
  const style = getComputedStyle(element);
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const context = canvas.getContext('2d')!;
  const draw = (ch: string) => {
    context.clearRect(0, 0, 64, 64);
    context.font = `${style.fontWeight} 40px ${style.fontFamily}`;
    context.fillText(ch, 4, 48);
    return Array.from(context.getImageData(0, 0, 64, 64).data).join(',');
  };
  const box = draw('\u0378');
  return [...chars].map((ch) => draw(ch) === box);
};

/** Visible buttons whose label does not stay on one line. */
const brokenButtonLabels = () => {
  const broken: string[] = [];
  for (const button of document.querySelectorAll('button')) {
    if (button.offsetParent === null) continue;
    const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent!.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (tops.size > 1) broken.push(button.innerText.replace(/\n/g, ' / '));
    }
  }
  return broken;
};

/** The lines an element's text is drawn in, character by character. */
const drawnLines = (selector: string) => {
  const element = document.querySelector(selector);
  if (!element || !element.textContent) return undefined;
  const lines = new Map<number, string>();
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.textContent!.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const top = Math.round(range.getBoundingClientRect().top);
      lines.set(top, (lines.get(top) ?? '') + node.textContent![i]);
    }
  }
  return [...lines.entries()].sort(([a], [b]) => a - b).map(([, text]) => text);
};

/** The language selector's choices: how each is drawn (colours, whether the engine's own widget). */
const languageChoices = () =>
  [...document.querySelectorAll('.banner-lang-select option, .banner-lang-option')].map((e) => {
      const style = getComputedStyle(e);
      return {
        tag: e.tagName,
        text: (e as HTMLElement).innerText ?? e.textContent,
        color: style.color,
        background: style.backgroundColor,
        appearance: style.getPropertyValue('appearance') || style.getPropertyValue('-webkit-appearance'),
      };
    });

const textOf = (selector: string) => (document.querySelector(selector) as HTMLElement | null)?.innerText.trim() ?? '';
const click = (selector: string) => {
  const element = document.querySelector(selector) as HTMLElement | null;
  element?.click();
  return element !== null;
};
const clickButtonNamed = (name: string) => {
  const button = [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === name);
  button?.click();
  return button !== undefined;
};
const fill = ({ selector, value }: { selector: string; value: string }) => {
  const input = document.querySelector(selector) as HTMLInputElement | null;
  if (!input) return false;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
};

// ---- Colour contrast (WCAG relative luminance) of a drawn choice. ----

function rgba(css: string): number[] {
  const parts = /rgba?\(([^)]+)\)/.exec(css)![1].split(',').map(Number);
  return parts.length === 3 ? [...parts, 1] : parts;
}

function contrast(a: string, b: string): number {
  const luminance = (css: string) => {
    const [r, g, bl] = rgba(css)
      .slice(0, 3)
      .map((c) => c / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const server = new MockServer(dist);
let origin = '';
let releaseUpdateCheck: () => void = () => {};

beforeAll(async () => {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built page in ${dist}: run npm run build first`);
  origin = await server.start();
});
afterAll(() => server.stop());

beforeEach(() => {
  server.reset();
  const status = JSON.parse(server.replies.get('GET /api/status') as string);
  status.reachable_ends = [{ end_uuid: NAMED, end_name: END_NAME }, { end_uuid: UNNAMED }];
  server.set('GET /api/status', status);
  // The update host is slow: the check answers only when the test lets it.
  const held = new Promise<void>((resolve) => (releaseUpdateCheck = resolve));
  server.set('GET /api/update/check', async () => {
    await held;
    return JSON.stringify({ current_version: '1.2.2', latest_version: null, update_available: false, security: false });
  });
  server.set('PUT /api/config', { success: true, message: 'Configuration saved.' });
});

it('the fixture name needs characters that no text of the page holds', () => {
  const pageTexts = readdirSync(join(root, 'src'), { recursive: true })
    .filter((f) => /\.tsx?$/.test(String(f)))
    .map((f) => readFileSync(join(root, 'src', String(f)), 'utf8'))
    .join('');
  for (const ch of RARE) expect(pageTexts).not.toContain(ch);
});

/** The manual as installed: the page and its font directory side by side in a fresh directory. */
function installManual(): string {
  const dir = mkdtempSync(join(tmpdir(), 'bm-manual-'));
  cpSync(join(root, '../docs/user_manual.html'), join(dir, 'user_manual.html'));
  cpSync(manualFont!, join(dir, 'user_manual_font'), { recursive: true });
  return dir;
}

describe.each(ENGINES)('in %s', (_, start) => {
  let engine: Engine;
  beforeAll(async () => {
    engine = await start();
  });
  afterAll(() => engine?.close());

  async function openIn(lang: 'en' | 'ja') {
    await engine.open(`${origin}/`);
    await engine.run((l) => localStorage.setItem('lang', l), lang);
    await engine.open(`${origin}/`);
    await waitIn(engine, 'the daemon badge', textOf, '#daemon-state');
  }

  describe.each(['en', 'ja'] as const)('in %s', (lang) => {
    const t = TEXTS[lang];

    it('shows the update check while it runs, and an unnamed end by its UUID', async () => {
      await openIn(lang);
      expect(await engine.run(textOf, '#update-card')).toBe(t.updateChecking);
      releaseUpdateCheck();
      const answered = (checking: string) => !document.querySelector('#update-card')!.textContent!.includes(checking);
      await waitIn(engine, 'the check result', answered, t.updateChecking);
      expect(await engine.run(textOf, '#update-card')).toBe(t.updateUpToDate);
      expect(await engine.run(textOf, '#headingEnd0 button')).toBe(END_NAME);
      expect(await engine.run(textOf, '#headingEnd1 button')).toBe(UNNAMED);
    });

    it('draws a name outside the page\'s own characters, and 日本語, in real glyphs', async () => {
      releaseUpdateCheck();
      await openIn(lang);
      await waitIn(engine, 'the reachable ends', textOf, '#headingEnd0 button');
      // The check sees boxes where there are boxes...
      expect(await engine.run(drawnAsBoxes, { selector: '#headingEnd0 button', chars: '\u0379' })).toEqual([true]);
      // ...and finds none in the name or in the language selector's 日本語.
      expect(await engine.run(drawnAsBoxes, { selector: '#headingEnd0 button', chars: END_NAME })).toEqual(
        [...END_NAME].map(() => false),
      );
      expect(await engine.run(drawnAsBoxes, { selector: '.banner-lang-select [lang="ja"]', chars: '日本語' })).toEqual([
        false,
        false,
        false,
      ]);
      // The whole font is there, yet the page fetched only a few of its slices.
      const slices = readdirSync(join(dist, 'assets')).filter((f) => /^noto-sans-jp-.*\.woff2$/.test(f));
      expect(slices.length).toBeGreaterThan(120);
      const fetched = await engine.run(
        () => performance.getEntriesByType('resource').filter((e) => /noto-sans-jp-.*\.woff2$/.test(e.name)).length,
        undefined,
      );
      expect(fetched).toBeGreaterThan(0);
      expect(fetched).toBeLessThan(slices.length / 4);
    });

    it('draws the language selector in colours of its own, readable', async () => {
      await openIn(lang);
      const choices = await engine.run(languageChoices, undefined);
      expect(choices.map((c) => c.text)).toEqual(['English', '日本語']);
      for (const choice of choices) {
        expect(choice.tag, 'a choice the page draws, not the toolkit').toBe('BUTTON');
        expect(choice.appearance).toBe('none');
        expect(rgba(choice.background)[3], `${choice.text}: opaque background`).toBe(1);
        expect(contrast(choice.color, choice.background), choice.text).toBeGreaterThanOrEqual(4.5);
      }
      expect(await engine.run(click, `.banner-lang-select [lang="${lang === 'ja' ? 'en' : 'ja'}"]`)).toBe(true);
      const other = TEXTS[lang === 'ja' ? 'en' : 'ja'].bannerTitle;
      await waitIn(engine, 'the switch', (title) => document.querySelector('.banner-title')!.textContent === title, other);
    });

    it('keeps every button label whole after a save', async () => {
      await openIn(lang);
      expect(await engine.run(clickButtonNamed, t.configAdd)).toBe(true);
      expect(await engine.run(clickButtonNamed, t.configSave)).toBe(true);
      await waitIn(engine, 'the saved message', textOf, '#config-message');
      expect(await engine.run(textOf, '#config-message')).toBe(t.configSaved);
      expect(await engine.run(brokenButtonLabels, undefined)).toEqual([]);
    });

    it('breaks the certificate fingerprint only between bytes, and its labels only between words', async () => {
      server.set('GET /api/registration', { registered: false });
      server.set('POST /api/init', {
        cert_approval_required: true,
        cert_info: { common_name: 'am.example.test', issuer: 'CN=Example CA', pem, san: ['am.example.test'] },
      });
      await openIn(lang);
      await waitIn(engine, 'the registration form', fill, { selector: '#endpoint', value: 'https://am.example.test' });
      expect(await engine.run(clickButtonNamed, t.registerButton)).toBe(true);
      const shown = (s: string) => (document.querySelector(s)?.textContent ?? '').length > 10;
      await waitIn(engine, 'the fingerprint', shown, '#certificate-fingerprint');
      const lines = (await engine.run(drawnLines, '#certificate-fingerprint'))!;
      expect(lines.join('')).toBe(fingerprint);
      expect(lines.length).toBeGreaterThan(1);
      for (const line of lines) expect(line).toMatch(/^[0-9A-F]{2}(:[0-9A-F]{2})*:?$/);
      expect(await engine.run(brokenButtonLabels, undefined)).toEqual([]);
      const labels = [t.certIssuer, t.certCommonName, t.certSan, t.certValidFrom, t.certValidTo, t.certHashAlgorithm];
      labels.push(t.certFingerprint);
      for (let row = 1; row <= labels.length; row++) {
        const drawn = (await engine.run(drawnLines, `#certificate-dialog tr:nth-child(${row}) td:first-child`))!;
        // Lines made of whole words give the label back when joined at blanks.
        expect(drawn.map((line) => line.trim()).join(' '), labels[row - 1]).toBe(labels[row - 1]);
      }
    });
  });

  describe.skipIf(!manualFont)('the user manual as installed', () => {
    let dir = '';
    beforeAll(() => {
      dir = installManual();
    });
    afterAll(() => rmSync(dir, { recursive: true, force: true }));

    it('draws its Japanese half in real glyphs', async () => {
      await engine.open(`file://${dir}/user_manual.html`);
      const title = '#ja h1';
      expect(await engine.run(textOf, title)).toBe('BrindleMoors End — ユーザーマニュアル');
      expect(await engine.run(drawnAsBoxes, { selector: title, chars: '\u0379' })).toEqual([true]);
      expect(await engine.run(drawnAsBoxes, { selector: title, chars: 'ユーザーマニュアル' })).not.toContain(true);
      expect(await engine.run(drawnAsBoxes, { selector: '#ja p', chars: '接続登録' })).not.toContain(true);
    });
  });
});

// Chromium lays out text whose font slice has not arrived yet; whether that text is drawn
// again once the slice is there depends on the font list. The canvas check above draws the
// characters afresh and cannot see it: this compares the headings as drawn at load with
// the same headings laid out only after their font has loaded, on a machine whose only
// fonts are Latin ones (a private fontconfig).
describe.skipIf(!manualFont)('the user manual\'s Japanese headings at load, in chromium without a Japanese font', () => {
  const HEADINGS = ['#ja h1', '#ja h2', 'nav [lang="ja"]'];
  let dir = '';
  const browsers: Browser[] = [];

  beforeAll(() => {
    dir = installManual();
    writeFileSync(
      join(dir, 'fonts.conf'),
      `<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig>\n` +
        `<dir>/usr/share/fonts/truetype/dejavu</dir>\n<cachedir>${dir}/font-cache</cachedir>\n</fontconfig>\n`,
    );
  });
  afterAll(async () => {
    await Promise.all(browsers.map((b) => b.close()));
    rmSync(dir, { recursive: true, force: true });
  });

  /** A chromium of its own: font caches of one process would carry a drawing over to the other. */
  async function page(): Promise<Page> {
    const browser = await launchBrowser({ ...process.env, FONTCONFIG_FILE: join(dir, 'fonts.conf') });
    browsers.push(browser);
    return (await browser.newContext({ viewport: WINDOW })).newPage();
  }

  const shots = (p: Page) => Promise.all(HEADINGS.map((h) => p.locator(h).first().screenshot()));

  it('draws them as they are drawn once the font is there', async () => {
    const atLoad = await page();
    await atLoad.goto(`file://${dir}/user_manual.html`);
    await atLoad.evaluate(() => document.fonts.ready);
    const drawnAtLoad = await shots(atLoad);

    // The same page with its Japanese text kept out of the layout until the font has loaded.
    const later = await page();
    await later.addInitScript(() =>
      document.addEventListener('DOMContentLoaded', () => {
        const hold = document.createElement('style');
        hold.id = 'hold';
        hold.textContent = '[lang="ja"] { display: none !important; }';
        document.head.append(hold);
      }),
    );
    await later.goto(`file://${dir}/user_manual.html`);
    await later.evaluate(async (selectors) => {
      for (const selector of selectors) {
        const e = document.querySelector(selector)!;
        const style = getComputedStyle(e);
        await document.fonts.load(`${style.fontWeight} ${style.fontSize} ${style.fontFamily}`, e.textContent!);
      }
      document.getElementById('hold')!.remove();
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    }, HEADINGS);
    // The reference holds real glyphs: drawn afresh, no character is a box.
    for (const heading of HEADINGS) {
      const text = (await later.locator(heading).first().innerText()).replace(/[\s—.0-9]/g, '');
      expect(await later.evaluate(drawnAsBoxes, { selector: heading, chars: text }), heading).not.toContain(true);
    }
    const drawnLater = await shots(later);

    HEADINGS.forEach((heading, i) => expect(drawnAtLoad[i].equals(drawnLater[i]), heading).toBe(true));
  }, 180000);
});
