// The user manual names what the window shows in the words the window uses: every name it
// quotes in <strong> is a text of the page in the section's language, and the Japanese
// section uses the page's words where other spellings would do.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { LANGUAGE_OPTIONS, TEXTS } from '../../src/texts';

const manual = new DOMParser().parseFromString(
  readFileSync(join(import.meta.dirname, '../../../docs/user_manual.html'), 'utf8'),
  'text/html',
);

/** A page text as it reads when quoted: without the ": " or blank that joins it to a value. */
const quoted = (text: string) => text.replace(/[:\s]+$/, '');

function section(lang: 'en' | 'ja'): Element {
  const found = manual.querySelector(`section[lang="${lang}"]`);
  if (!found) throw new Error(`the manual has no ${lang} section`);
  return found;
}

describe('user manual', () => {
  it.each(['en', 'ja'] as const)('quotes only names the page shows in %s', (lang) => {
    const names = new Set([...Object.values(TEXTS[lang]).map(quoted), ...LANGUAGE_OPTIONS.map(([, label]) => label)]);
    const quotes = [...section(lang).querySelectorAll('strong')].map((e) => e.textContent!.trim());
    expect(quotes.length).toBeGreaterThan(20);
    expect(quotes.filter((q) => !names.has(q))).toEqual([]);
  });

  it.each([
    ['press Cancel and contact', 'press Deny and contact', 'the certificate dialog refuses with Deny'],
    ['Advanced settings', 'Advanced Configuration', 'the card title'],
    ['Reachable ends', 'Reachable Ends', 'the card title'],
    ['Software update ', 'Software Update', 'the card title'],
    ['when the agent restarts', 'restart the daemon', 'what the saved message says'],
    ['pseudo address.', 'SHA-256 fingerprint', 'the list shows no pseudo addresses; the fingerprint is compared'],
  ])('English: not "%s" but "%s" (%s)', (wrong, right) => {
    const text = section('en').textContent!.replace(/\s+/g, ' ');
    expect(text).not.toContain(wrong);
    expect(text).toContain(right);
  });

  it.each([
    ['プロテクションコード', '保護コード'],
    ['Authorization Manager が', '認可マネージャー'],
    [/エンド(?!ポイント)/, 'End'],
    ['チャネル', 'チャンネル'],
    ['アップデート', '更新'],
    ['キャンセルを押し', '拒否'],
  ] as Array<[string | RegExp, string]>)('Japanese: not %s but the page\'s %s', (wrong, right) => {
    const text = section('ja').textContent!;
    expect(text).not.toMatch(wrong);
    expect(text).toContain(right);
    expect(Object.values(TEXTS.ja).some((t) => t.includes(right))).toBe(true);
  });
});
