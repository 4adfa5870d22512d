import { registrationError } from '../state';
import { Card } from './Card';
import type { CardProps } from './props';

interface FieldProps {
  id: string;
  type: 'text' | 'password';
  label: string;
  placeholder: string;
  value: string;
  onValue: (value: string) => void;
}

/** A labelled input that stores every change. */
function Field({ id, type, label, placeholder, value, onValue }: FieldProps) {
  return (
    <div class="mb-2">
      <label class="form-label fw-semibold" for={id}>
        {label}
      </label>
      <input
        id={id}
        type={type}
        class="form-control"
        placeholder={placeholder}
        value={value}
        onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
      />
    </div>
  );
}

export function RegistrationCard({ s, t, c }: CardProps) {
  const error = registrationError(s);
  return (
    <Card icon="bi bi-exclamation-triangle me-2" title={t('registrationTitle')} class="registration-card">
      <p class="text-muted mb-3">{t('registrationHint')}</p>
      <form
        id="registration-form"
        onSubmit={(e) => {
          e.preventDefault();
          void c.register();
        }}
      >
        <Field id="end-name" type="text" label={t('endNameLabel')} placeholder={t('endNamePlaceholder')}
          value={s.endNameInput} onValue={(v) => c.editForm({ endNameInput: v })} />
        <Field id="endpoint" type="text" label={t('endpointLabel')} placeholder="https://localhost"
          value={s.endpointInput} onValue={(v) => c.editForm({ endpointInput: v })} />
        <Field id="protection-code" type="password" label={t('protectionCodeLabel')}
          placeholder={t('protectionCodePlaceholder')} value={s.protectionCodeInput}
          onValue={(v) => c.editForm({ protectionCodeInput: v })} />
        <button type="submit" class="btn btn-primary text-nowrap">
          {t('registerButton')}
        </button>
      </form>
      {error && <div class="alert alert-danger mt-2 mb-0">{error}</div>}
    </Card>
  );
}
