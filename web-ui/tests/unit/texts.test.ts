import { describe, expect, it } from 'vitest';
import { text, TEXTS } from '../../src/texts';

describe('text table', () => {
  it('has every key in both languages, none empty', () => {
    const en = Object.keys(TEXTS.en).sort();
    const ja = Object.keys(TEXTS.ja).sort();
    expect(ja).toEqual(en);
    for (const lang of ['en', 'ja'] as const) {
      for (const [key, value] of Object.entries(TEXTS[lang])) expect(value, `${lang}.${key}`).not.toBe('');
    }
  });

  it.each([
    ['ja', '使用許諾契約'],
    ['en', 'End User License Agreement'],
    ['fr', 'End User License Agreement'],
    ['JA', 'End User License Agreement'],
  ])('language %s shows %s', (lang, want) => {
    expect(text(lang, 'eulaTitle')).toBe(want);
  });
});
