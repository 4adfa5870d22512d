// Calls to the local API on the page's own origin. The session cookie that GET / set
// authenticates them; only reply bodies count, never HTTP status codes.

import {
  readDaemonStatus,
  readEula,
  readInit,
  readInstallStatus,
  readRegistration,
  readStatus,
  readUpdateApply,
  readUpdateStatus,
  readVersion,
  type CertInfo,
} from './replies';

/** A reply body, or the text of a failed request. */
export type Fetched = { body: string } | { error: string };

/** What a typed call gives: the read reply, an unreadable body, or a failed request. */
export type Reply<T> =
  | { kind: 'ok'; value: T }
  | { kind: 'unreadable'; body: string }
  | { kind: 'failed'; error: string };

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export interface RequestOptions {
  /** Ends the request with an error after this many milliseconds. */
  timeoutMs?: number;
}

function errorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message ? `${reason.name}: ${reason.message}` : reason.name;
  return String(reason);
}

export class Api {
  constructor(private readonly fetchFn: FetchFn) {}

  private async request(path: string, init: RequestInit, options: RequestOptions): Promise<Fetched> {
    const abort = options.timeoutMs === undefined ? undefined : new AbortController();
    const timer = abort && setTimeout(() => abort.abort(new Error('timed out')), options.timeoutMs);
    try {
      const response = await this.fetchFn(path, { ...init, signal: abort?.signal });
      return { body: await response.text() };
    } catch (reason) {
      return { error: abort?.signal.aborted ? 'timed out' : errorText(reason) };
    } finally {
      if (timer !== undefined) clearTimeout(timer);
    }
  }

  get(path: string, options: RequestOptions = {}): Promise<Fetched> {
    return this.request(path, { method: 'GET' }, options);
  }

  /** POST or PUT with a JSON body; the keys of `body` are written in ascending order. */
  send(method: 'POST' | 'PUT', path: string, body: Record<string, unknown>): Promise<Fetched> {
    return this.request(
      path,
      { method, headers: { 'Content-Type': 'application/json' }, body: compactSorted(body) },
      {},
    );
  }

  private async typed<T>(pending: Promise<Fetched>, read: (body: string) => T | undefined): Promise<Reply<T>> {
    const got = await pending;
    if ('error' in got) return { kind: 'failed', error: got.error };
    const value = read(got.body);
    return value === undefined ? { kind: 'unreadable', body: got.body } : { kind: 'ok', value };
  }

  eula = () => this.typed(this.get('/api/eula'), readEula);
  version = () => this.typed(this.get('/api/version'), readVersion);
  updateCheck = (timeoutMs: number) => this.typed(this.get('/api/update/check', { timeoutMs }), readUpdateStatus);
  updateStatus = () => this.typed(this.get('/api/update/status'), readInstallStatus);
  config = () => this.get('/api/config');
  registration = () => this.typed(this.get('/api/registration'), readRegistration);
  status = () => this.typed(this.get('/api/status'), readStatus);
  daemonStatus = () => this.typed(this.get('/api/daemon/status'), readDaemonStatus);

  acceptEula = () => this.send('POST', '/api/eula/accept', {});
  daemonStart = () => this.send('POST', '/api/daemon/start', {});
  daemonStop = () => this.send('POST', '/api/daemon/stop', {});
  openManual = () => this.send('POST', '/api/manual', {});
  saveConfig = (targetNetworks: string[]) =>
    this.send('PUT', '/api/config', { target_networks: targetNetworks });
  applyUpdate = (version: string) => this.typed(this.send('POST', '/api/update/apply', { version }), readUpdateApply);

  init = (form: RegistrationForm) =>
    this.typed(
      this.send('POST', '/api/init', {
        auth_manager_endpoint: form.endpoint,
        end_name: form.endName,
        protection_code: form.protectionCode,
      }),
      readInit,
    );

  initWithCert = (form: RegistrationForm, cert: CertInfo | undefined) =>
    this.typed(
      this.send('POST', '/api/init-with-cert', {
        accepted_server_cert_pem: cert?.pem ?? '',
        auth_manager_endpoint: form.endpoint,
        end_name: form.endName,
        protection_code: form.protectionCode,
      }),
      readInit,
    );
}

export interface RegistrationForm {
  endName: string;
  endpoint: string;
  protectionCode: string;
}

function compactSorted(body: Record<string, unknown>): string {
  return JSON.stringify(body, Object.keys(body).sort());
}
