import type { CardProps } from './props';

export function RegistrationCompleteDialog({ t, c }: CardProps) {
  return (
    <div class="dialog-overlay complete-overlay" id="registration-complete">
      <div class="utility-card complete-card">
        <h5 class="text-success mb-3">{t('completeTitle')}</h5>
        <p class="text-muted mb-4">{t('completeQuestion')}</p>
        <div class="d-flex gap-2 justify-content-center">
          <button type="button" class="btn btn-success" onClick={() => void c.startNow()}>
            <i class="bi bi-play-fill me-1" />
            {t('completeStart')}
          </button>
          <button type="button" class="btn btn-outline-secondary" onClick={c.later}>
            {t('completeLater')}
          </button>
        </div>
      </div>
    </div>
  );
}
