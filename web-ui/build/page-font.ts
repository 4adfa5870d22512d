// The Japanese font as the font package ships it: @font-face rules sliced by unicode-range,
// so a browser fetches only the slices whose characters a page shows. The regular weight
// keeps every slice, since names and other user data may hold any character; the bold
// weight keeps only the slices that hold a character of the page's own texts (only those
// are set in bold). woff2 alone.
//
// The user manual, a file opened outside the page, gets the regular weight as files of its
// own: a style sheet and its slices in the directory BM_MANUAL_FONT_DIR names.

import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import type { Plugin } from 'vite';

const FONT_PACKAGE = 'node_modules/@fontsource/noto-sans-jp';
const VIRTUAL_ID = 'virtual:page-font.css';
/** The style sheet's name inside the manual's font directory. */
export const MANUAL_FONT_SHEET = 'noto-sans-jp.css';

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

/** A rule with its sources cut to the woff2 one. */
function woff2Only(rule: string): string {
  return rule.replace(/src:\s*([^;]+);/, (_, src: string) => `src: ${src.split(/,\s*(?=url)/)[0]};`);
}

function fontFaces(css: string): string[] {
  return css.match(/@font-face\s*{[^}]*}/g) ?? [];
}

/**
 * The @font-face rules of a font package style sheet, woff2 only; with `points`, only
 * those whose range covers one of the points.
 */
export function keepFontFaces(css: string, points?: Set<number>): string[] {
  return fontFaces(css)
    .filter((rule) => {
      const range = /unicode-range:\s*([^;]+);/.exec(rule);
      return !points || !range || parseUnicodeRange(range[1]).some(([a, b]) => [...points].some((p) => p >= a && p <= b));
    })
    .map(woff2Only);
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

/** Writes the regular weight's slices and a style sheet that names them beside it. */
function writeManualFont(fontDir: string, outDir: string): void {
  rmSync(outDir, { recursive: true, force: true });
  mkdirSync(outDir, { recursive: true });
  const rules = keepFontFaces(readFileSync(join(fontDir, '400.css'), 'utf8')).map((rule) =>
    rule.replace(/url\(\.\/files\/([^)]+)\)/, (_, file: string) => {
      copyFileSync(join(fontDir, 'files', file), join(outDir, basename(file)));
      return `url(${basename(file)})`;
    }),
  );
  writeFileSync(join(outDir, MANUAL_FONT_SHEET), rules.join('\n') + '\n');
}

export function pageFont(root: string): Plugin {
  const fontDir = join(root, FONT_PACKAGE);
  // A path inside the font package, so that the rules' relative file names resolve.
  const resolved = join(fontDir, 'page-font.css');
  return {
    name: 'page-font',
    enforce: 'pre',
    resolveId: (id) => (id === VIRTUAL_ID ? resolved : undefined),
    load(id) {
      if (id !== resolved) return undefined;
      const points = pageCodePoints(sourceTexts([join(root, 'src'), join(root, 'licences')]));
      const regular = keepFontFaces(readFileSync(join(fontDir, '400.css'), 'utf8'));
      const bold = keepFontFaces(readFileSync(join(fontDir, '700.css'), 'utf8'), points);
      return [...regular, ...bold].join('\n');
    },
    closeBundle() {
      const manualDir = process.env.BM_MANUAL_FONT_DIR;
      if (manualDir) writeManualFont(fontDir, manualDir);
    },
  };
}
