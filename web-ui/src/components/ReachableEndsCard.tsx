import { Card } from './Card';
import { NotRunningNote } from './SessionStatsCard';
import type { CardProps } from './props';

export function ReachableEndsCard({ s, t, c }: CardProps) {
  const ends = s.status?.reachable_ends;
  return (
    <Card icon="bi bi-diagram-3 me-2" title={t('endsTitle')}>
      {!ends ? (
        <NotRunningNote t={t} />
      ) : ends.length === 0 ? (
        <p class="text-center text-muted small-text">{t('endsEmpty')}</p>
      ) : (
        <div class="accordion" id="reachableEndsAccordion">
          {ends.map((end, i) => (
            <div class="accordion-item" key={`${i}:${end.end_uuid}`}>
              <h2 class="accordion-header" id={`headingEnd${i}`}>
                <button
                  type="button"
                  class="accordion-button collapsed py-2 end-toggle"
                  data-bs-toggle="collapse"
                  data-bs-target={`#collapseEnd${i}`}
                  aria-expanded="false"
                  aria-controls={`collapseEnd${i}`}
                >
                  {end.end_name || end.end_uuid}
                </button>
              </h2>
              <div id={`collapseEnd${i}`} class="accordion-collapse collapse" aria-labelledby={`headingEnd${i}`}>
                <div class="accordion-body py-2 px-3 small-text">
                  <div class="d-flex align-items-center gap-2">
                    <span class="text-muted text-break flex-grow-1 break-anywhere">{end.end_uuid}</span>
                    <button
                      type="button"
                      class="btn btn-outline-secondary btn-sm flex-shrink-0"
                      title={t('copyTooltip')}
                      onClick={() => void c.copy(end.end_uuid)}
                    >
                      <i class="bi bi-clipboard" />
                    </button>
                  </div>
                </div>
              </div>
            </div>
          ))}
        </div>
      )}
    </Card>
  );
}
