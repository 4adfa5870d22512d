import { Card } from './Card';
import { MISSING, type CardProps } from './props';

export function VersionCard({ s, t, c }: CardProps) {
  const rows: Array<[string, string | undefined]> = [
    [t('versionApp'), s.version?.utility_version],
    [t('versionOs'), s.version?.os],
    [t('versionArch'), s.version?.arch],
  ];
  return (
    <Card icon="bi bi-info-circle me-2" title={t('versionTitle')}>
      <table class="table table-sm mb-0" id="version-table">
        <tbody>
          {rows.map(([label, value]) => (
            <tr key={label}>
              <td>{label}</td>
              <td>{value ?? MISSING}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="mt-3">
        <button type="button" class="btn btn-outline-primary btn-sm" onClick={() => void c.openManual()}>
          <i class="bi bi-book me-1" />
          {t('manualButton')}
        </button>
      </div>
    </Card>
  );
}
