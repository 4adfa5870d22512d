import type { AppState } from '../state';
import type { Texts } from '../texts';
import { Card } from './Card';
import type { CardProps } from './props';

function resultText(s: AppState, t: Texts): string {
  if (!s.configResult) return '';
  return 'saved' in s.configResult ? t('configSaved') : t('configFailedPrefix') + s.configResult.error;
}

export function ConfigCard({ s, t, c }: CardProps) {
  const message = resultText(s, t);
  return (
    <Card icon="bi bi-gear me-2" title={t('configTitle')}>
      <label class="form-label fw-semibold">{t('configLabel')}</label>
      <div id="target-networks">
        {s.targetNetworks.map((row, i) => (
          <div class="input-group mb-2" key={i}>
            <input
              type="text"
              class="form-control form-control-sm"
              placeholder="e.g. 172.21.0.0/16"
              value={row}
              onInput={(e) => c.editNetwork(i, (e.currentTarget as HTMLInputElement).value)}
            />
            <button
              type="button"
              class="btn btn-outline-danger btn-sm"
              title={t('configRemove')}
              onClick={() => c.removeNetwork(i)}
            >
              <i class="bi bi-trash" />
            </button>
          </div>
        ))}
      </div>
      <div class="d-flex flex-wrap gap-2">
        <button type="button" class="btn btn-outline-secondary btn-sm" onClick={c.addNetwork}>
          <i class="bi bi-plus-circle me-1" />
          {t('configAdd')}
        </button>
        <button type="button" class="btn btn-primary btn-sm" onClick={() => void c.saveConfig()}>
          <i class="bi bi-save me-1" />
          {t('configSave')}
        </button>
      </div>
      {message && (
        <div class="text-muted small-text mt-2" id="config-message">
          {message}
        </div>
      )}
    </Card>
  );
}
