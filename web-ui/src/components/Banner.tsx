import type { CardProps } from './props';

export function Banner({ s, t, c }: CardProps) {
  return (
    <div class="space-banner">
      <img src="/public/end_banner.png" alt="End Banner" class="banner-bg" />
      <div class="banner-overlay">
        <div class="banner-right">
          <select
            class="banner-lang-select"
            value={s.language}
            onChange={(e) => c.chooseLanguage((e.currentTarget as HTMLSelectElement).value)}
          >
            <option value="en" selected={s.language === 'en'}>
              English
            </option>
            <option value="ja" selected={s.language === 'ja'}>
              日本語
            </option>
          </select>
          <h4 class="banner-title">{t('bannerTitle')}</h4>
        </div>
      </div>
    </div>
  );
}
