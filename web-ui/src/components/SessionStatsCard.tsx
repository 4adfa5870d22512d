import { format_bytes } from '../format_bytes';
import { Card } from './Card';
import type { CardProps } from './props';

export function NotRunningNote({ t }: Pick<CardProps, 't'>) {
  return <p class="text-center text-muted mt-3 small-text">{t('notRunningNote')}</p>;
}

export function SessionStatsCard({ s, t }: CardProps) {
  const sessions = s.status?.sessions;
  return (
    <Card icon="bi bi-bar-chart me-2" title={t('statsTitle')}>
      {sessions ? (
        <table class="table table-sm mb-0" id="session-stats">
          <thead>
            <tr>
              <th>{t('statsItem')}</th>
              <th class="text-end">{t('statsValue')}</th>
            </tr>
          </thead>
          <tbody>
            <tr>
              <td>{t('statsSessions')}</td>
              <td class="text-end fw-bold">{String(sessions.count)}</td>
            </tr>
            <tr>
              <td>{t('statsSent')}</td>
              <td class="text-end fw-bold">{format_bytes(sessions.total_bytes_sent)}</td>
            </tr>
            <tr>
              <td>{t('statsReceived')}</td>
              <td class="text-end fw-bold">{format_bytes(sessions.total_bytes_received)}</td>
            </tr>
          </tbody>
        </table>
      ) : (
        <NotRunningNote t={t} />
      )}
    </Card>
  );
}
