// The Japanese font, cut down at build time: of the font package's unicode-range slices
// only those that hold a character the page can show are kept, in two weights, as woff2
// alone. Text typed by the user outside these slices falls back to the system's fonts.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import type { Plugin } from 'vite';

const WEIGHTS = [400, 700];
const VIRTUAL_ID = 'virtual:page-font.css';

/** Code points of every text source of the page, plus printable ASCII for typed input. */
export function pageCodePoints(sources: string[]): Set<number> {
  const points = new Set<number>();
  for (let c = 0x20; c <= 0x7e; c++) points.add(c);
  for (const text of sources) for (const ch of text) points.add(ch.codePointAt(0)!);
  return points;
}

/** Ranges of a CSS unicode-range value, as [first, last] pairs. */
export function parseUnicodeRange(value: string): Array<[number, number]> {
  return value.split(',').map((part) => {
    const [first, last] = part.trim().replace(/^U\+/i, '').split('-');
    return [parseInt(first, 16), parseInt(last ?? first, 16)];
  });
}

/** The @font-face rules of a font package style sheet that cover one of the points, woff2 only. */
export function keepFontFaces(css: string, points: Set<number>): string[] {
  const kept: string[] = [];
  for (const rule of css.match(/@font-face\s*{[^}]*}/g) ?? []) {
    const range = /unicode-range:\s*([^;]+);/.exec(rule);
    const covers = !range || parseUnicodeRange(range[1]).some(([a, b]) => [...points].some((p) => p >= a && p <= b));
    if (covers) kept.push(rule.replace(/src:\s*([^;]+);/, (_, src: string) => `src: ${src.split(/,\s*(?=url)/)[0]};`));
  }
  return kept;
}

function sourceTexts(dirs: string[]): string[] {
  const texts: string[] = [];
  const walk = (path: string) => {
    if (statSync(path).isDirectory()) readdirSync(path).forEach((name) => walk(join(path, name)));
    else if (/\.(tsx?|txt|json)$/.test(path)) texts.push(readFileSync(path, 'utf8'));
  };
  dirs.forEach(walk);
  return texts;
}

export function pageFont(root: string): Plugin {
  const fontDir = join(root, 'node_modules/@fontsource/noto-sans-jp');
  // A path inside the font package, so that the rules' relative file names resolve.
  const resolved = join(fontDir, 'page-font.css');
  return {
    name: 'page-font',
    enforce: 'pre',
    resolveId: (id) => (id === VIRTUAL_ID ? resolved : undefined),
    load(id) {
      if (id !== resolved) return undefined;
      const points = pageCodePoints(sourceTexts([join(root, 'src'), join(root, 'licences')]));
      return WEIGHTS.flatMap((w) => keepFontFaces(readFileSync(join(fontDir, `${w}.css`), 'utf8'), points)).join('\n');
    },
  };
}
