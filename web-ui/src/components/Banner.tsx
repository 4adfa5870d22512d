import { LANGUAGE_OPTIONS } from '../texts';
import type { CardProps } from './props';

/**
 * The language selector is a pair of buttons drawn by the page, not a native select: a
 * native popup is drawn by the toolkit with the system's fonts and colours, which in the
 * GTK window showed 日本語 as boxes and white text on a light theme button.
 */
export function Banner({ s, t, c }: CardProps) {
  return (
    <div class="space-banner">
      <img src="/public/end_banner.png" alt="End Banner" class="banner-bg" />
      <div class="banner-overlay">
        <div class="banner-right">
          <div class="banner-lang-select" role="radiogroup" aria-label="Language / 言語">
            {LANGUAGE_OPTIONS.map(([value, label]) => (
              <button
                type="button"
                role="radio"
                key={value}
                lang={value}
                class="banner-lang-option"
                aria-checked={s.language === value}
                onClick={() => c.chooseLanguage(value)}
              >
                {label}
              </button>
            ))}
          </div>
          <h4 class="banner-title">{t('bannerTitle')}</h4>
        </div>
      </div>
    </div>
  );
}
