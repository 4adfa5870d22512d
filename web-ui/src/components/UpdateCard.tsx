import type { AppState } from '../state';
import type { Texts } from '../texts';
import type { Controller } from '../controller';
import { Card } from './Card';
import type { CardProps } from './props';

function Installing({ s, t }: { s: AppState; t: Texts }) {
  return (
    <div class="alert alert-info mb-0">
      <span class="spinner-border spinner-border-sm me-2" />
      {t('updateInstalling')}
      <b>{s.install.version}</b>
      <div class="mt-1 small-text">{t('updateInstallerNote')}</div>
    </div>
  );
}

function Installed({ s, t }: { s: AppState; t: Texts }) {
  return (
    <div class="alert alert-success mb-0">
      <i class="bi bi-check-circle me-2" />
      {t('updateComplete')}
      <b>{s.install.version}</b>
      <div class="mt-1">{s.install.reboot_required ? t('updateRestartNote') : t('updateReopenNote')}</div>
    </div>
  );
}

function failure(s: AppState): string | undefined {
  if (s.install.state === 'failed') return s.install.error ?? '';
  return s.updateApplyError;
}

function OfferAction({ s, t, c }: { s: AppState; t: Texts; c: Controller }) {
  if (s.updateApplying) {
    return (
      <div>
        <span class="spinner-border spinner-border-sm me-2" />
        {t('updateProgress')}
      </div>
    );
  }
  if (s.updateConfirmation) {
    return (
      <div class="alert alert-warning mb-2">
        <p>{t('updateConfirm')}</p>
        <button type="button" class="btn btn-primary btn-sm me-2" onClick={() => void c.installUpdate()}>
          {t('updateInstallButton')}
        </button>
        <button type="button" class="btn btn-outline-secondary btn-sm" onClick={c.cancelUpdate}>
          {t('updateCancel')}
        </button>
      </div>
    );
  }
  return (
    <button type="button" class="btn btn-primary btn-sm" onClick={c.requestUpdate}>
      <i class="bi bi-download me-1" />
      {t('updateButton')}
    </button>
  );
}

function CheckResult({ s, t, c }: CardProps) {
  const update = s.update;
  if (!update) {
    if (!s.updateChecking) return null;
    return (
      <p class="small-text text-muted mb-0" id="update-checking">
        <span class="spinner-border spinner-border-sm me-2" />
        {t('updateChecking')}
      </p>
    );
  }
  if (update.error !== undefined) {
    return (
      <p class="small-text text-muted">
        {t('updateCheckFailed')}
        {update.error}
      </p>
    );
  }
  if (!update.update_available) return <p class="small-text text-muted">{t('updateUpToDate')}</p>;
  return (
    <div>
      <p>
        {t('updateOffer')}
        <b>{update.latest_version}</b>
        {` (${t('updateCurrent')} ${update.current_version})`}
        {update.security && <span class="badge bg-danger ms-2">{t('updateSecurity')}</span>}
      </p>
      {update.notes_url !== undefined && (
        <p class="text-muted mb-2 small-text">
          {t('updateNotes')}
          {update.notes_url}
        </p>
      )}
      <OfferAction s={s} t={t} c={c} />
    </div>
  );
}

export function UpdateCard(props: CardProps) {
  const { s, t } = props;
  const body =
    s.install.state === 'installing' ? (
      <Installing s={s} t={t} />
    ) : s.install.state === 'installed' ? (
      <Installed s={s} t={t} />
    ) : (
      <>
        {failure(s) !== undefined && (
          <div class="alert alert-danger">
            {t('updateFailed')}
            {failure(s)}
          </div>
        )}
        <CheckResult {...props} />
      </>
    );
  return (
    <Card icon="bi bi-cloud-arrow-down me-2" title={t('updateTitle')}>
      <div id="update-card">{body}</div>
    </Card>
  );
}
