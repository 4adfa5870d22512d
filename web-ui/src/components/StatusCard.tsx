import type { ComponentChildren } from 'preact';
import { isDaemonRunning, type AppState } from '../state';
import type { TextKey, Texts } from '../texts';
import { Card } from './Card';
import { MISSING, type CardProps } from './props';

function Badge({ colour, children }: { colour: string; children: ComponentChildren }) {
  return <span class={`badge ${colour} status-badge`}>{children}</span>;
}

const DAEMON_BADGES: Record<string, [colour: string, key: TextKey]> = {
  running: ['bg-success', 'daemonRunning'],
  stopped: ['bg-danger', 'daemonNotRunning'],
  not_installed: ['bg-secondary', 'daemonNotInstalled'],
  unknown: ['bg-secondary', 'daemonUnknown'],
};

function daemonBadge(s: AppState): [string, TextKey] {
  if (isDaemonRunning(s)) return DAEMON_BADGES.running;
  if (s.daemon) return DAEMON_BADGES[s.daemon.state] ?? DAEMON_BADGES.unknown;
  return DAEMON_BADGES.stopped;
}

function Line({ label, value, breakAnywhere }: { label: string; value: string; breakAnywhere?: boolean }) {
  return (
    <div class="mb-1">
      <small class="text-muted fw-semibold">{label}</small>
      <small class={breakAnywhere ? 'text-muted small-text break-anywhere' : 'text-muted small-text'}>{value}</small>
    </div>
  );
}

function detailLines(s: AppState, t: Texts) {
  const live = s.status?.registration;
  const uuid = live?.end_uuid ?? s.registration.end_uuid;
  const auth = live?.auth_manager_endpoint ?? s.registration.auth_manager_endpoint;
  const validity = `${s.registration.cert_valid_from ?? MISSING} — ${s.registration.cert_valid_to ?? MISSING}`;
  return (
    <div id="status-details">
      <Line label={t('nameLine')} value={s.registration.end_name ?? MISSING} />
      <Line label={t('uuidLine')} value={uuid ?? MISSING} breakAnywhere />
      <Line label={t('authLine')} value={auth ?? MISSING} breakAnywhere />
      <Line label={t('edgeEndpointLine')} value={s.status?.edge.endpoint ?? MISSING} breakAnywhere />
      <Line label={t('certValidLine')} value={validity} />
    </div>
  );
}

export function StatusCard({ s, t, c }: CardProps) {
  const running = isDaemonRunning(s);
  const [daemonColour, daemonText] = daemonBadge(s);
  const connected = s.status?.edge.connected === true;
  return (
    <Card icon="bi bi-activity me-2" title={t('statusTitle')}>
      <div class="row g-3 mb-3">
        <div class="col-md-4">
          <div class="fw-semibold mb-1">{t('daemonLabel')}</div>
          <div class="d-flex align-items-center gap-1" id="daemon-state">
            <Badge colour={daemonColour}>{t(daemonText)}</Badge>
            <button
              type="button"
              id="daemon-start"
              class="btn btn-success btn-sm py-0 px-1"
              title={t('startTooltip')}
              disabled={running}
              onClick={() => void c.startDaemon()}
            >
              <i class="bi bi-play-fill" />
            </button>
            <button
              type="button"
              id="daemon-stop"
              class="btn btn-danger btn-sm py-0 px-1"
              title={t('stopTooltip')}
              disabled={!running}
              onClick={() => void c.stopDaemon()}
            >
              <i class="bi bi-stop-fill" />
            </button>
          </div>
        </div>
        <div class="col-md-4">
          <div class="fw-semibold mb-1">{t('registrationLabel')}</div>
          <div id="registration-state">
            {s.registration.registered ? (
              <Badge colour="bg-success">{t('registered')}</Badge>
            ) : (
              <Badge colour="bg-warning">{t('notRegistered')}</Badge>
            )}
          </div>
        </div>
        <div class="col-md-4">
          <div class="fw-semibold mb-1">{t('edgeLabel')}</div>
          <div id="edge-state">
            {connected ? (
              <Badge colour="bg-success">{t('edgeConnected')}</Badge>
            ) : (
              <Badge colour="bg-secondary">{t('edgeDisconnected')}</Badge>
            )}
          </div>
        </div>
      </div>
      {detailLines(s, t)}
    </Card>
  );
}
