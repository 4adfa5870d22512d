import type { CardProps } from './props';

/** The licence agreement, shown until it is accepted. */
export function EulaPage({ s, t, c }: CardProps) {
  return (
    <div class="utility-card eula-card" id="eula">
      <h5 class="fw-semibold">{t('eulaTitle')}</h5>
      <p class="text-muted">{t('eulaInstruction')}</p>
      <div class="eula-text">{s.eulaText}</div>
      {s.declineConfirmation ? (
        <div class="alert alert-warning d-flex justify-content-between align-items-center mb-0">
          <span>{t('eulaQuestion')}</span>
          <div class="d-flex gap-2">
            <button type="button" class="btn btn-secondary btn-sm" onClick={c.cancelDecline}>
              {t('eulaBack')}
            </button>
            <button type="button" class="btn btn-danger btn-sm" onClick={c.quit}>
              {t('eulaQuit')}
            </button>
          </div>
        </div>
      ) : (
        <div class="d-flex justify-content-end gap-2">
          <button type="button" class="btn btn-outline-secondary" onClick={c.declineEula}>
            {t('eulaDecline')}
          </button>
          <button type="button" class="btn btn-primary" onClick={() => void c.acceptEula()}>
            {t('eulaAccept')}
          </button>
        </div>
      )}
    </div>
  );
}

/** Shown in place of the agreement while it could not be loaded. */
export function EulaRetry({ s, t, c }: CardProps) {
  return (
    <div class="utility-card eula-card" id="eula-failed">
      <h5 class="fw-semibold">{t('eulaTitle')}</h5>
      <div class="alert alert-danger">
        {t('eulaLoadFailed')}
        {s.eulaError}
      </div>
      <div class="d-flex justify-content-end">
        <button type="button" class="btn btn-primary" onClick={() => void c.loadEula()}>
          <i class="bi bi-arrow-clockwise me-1" />
          {t('eulaRetry')}
        </button>
      </div>
    </div>
  );
}
