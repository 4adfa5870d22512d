import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Api } from '../../src/api';
import { Controller, initialLanguage, UPDATE_CHECK_TIMEOUT_MS, type Environment } from '../../src/controller';
import { initialState, isDaemonRunning, Store } from '../../src/state';
import { FakeServer } from './fake_server';

const STATUS = JSON.stringify({
  registration: { registered: true, end_uuid: 'live-uuid' },
  edge: { connected: true, endpoint: 'https://edge:443' },
  sessions: { count: 1, total_bytes_sent: 10, total_bytes_received: 20 },
  reachable_ends: [],
});
const OFFER = JSON.stringify({
  current_version: '1.2.2',
  latest_version: '1.3.0',
  update_available: true,
  security: false,
});

function standardServer(): FakeServer {
  return new FakeServer()
    .on('GET /api/eula', '{"accepted":true,"text":"terms"}')
    .on('GET /api/version', '{"utility_version":"1.2.2","os":"linux","arch":"x86_64"}')
    .on('GET /api/update/check', OFFER)
    .on('GET /api/config', '{"target_networks":["10.0.0.0/8"]}')
    .on('GET /api/registration', '{"registered":false}')
    .on('GET /api/status', STATUS)
    .on('GET /api/daemon/status', '{"state":"running","detail":"x"}');
}

let server: FakeServer;
let env: Environment & { navigated: string[] };
let controller: Controller;

function make(): Controller {
  controller = new Controller(new Store(initialState('en')), new Api(server.fetch), env);
  return controller;
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  server = standardServer();
  const navigated: string[] = [];
  env = { navigated, navigate: (p) => navigated.push(p) };
});

afterEach(() => {
  controller?.stop();
  vi.useRealTimers();
});

describe('language', () => {
  const storage = (value: string | null) => ({ getItem: () => value, setItem: () => {} });
  it.each([
    ['stored fr is kept as it is', storage('fr'), 'ja-JP', 'fr'],
    ['no stored value, browser ja-JP', storage(null), 'ja-JP', 'ja'],
    ['no stored value, browser JA', storage(null), 'JA', 'en'],
    ['no storage, no browser language', undefined, undefined, 'en'],
    [
      'storage that throws',
      {
        getItem: () => {
          throw new Error('denied');
        },
        setItem: () => {},
      },
      'ja',
      'ja',
    ],
  ])('%s', (_, store, browserLanguage, want) => {
    expect(initialLanguage({ storage: store, browserLanguage, navigate: () => {} })).toBe(want);
  });

  it('stores the chosen language under "lang"', () => {
    const saved = new Map<string, string>();
    env.storage = { getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => void saved.set(k, v) };
    make().chooseLanguage('ja');
    expect(controller.store.state.language).toBe('ja');
    expect(saved.get('lang')).toBe('ja');
  });
});

describe('start-up and polling', () => {
  it('polls at once while the licence and the update check are still unanswered, and times the check out', async () => {
    server.hang('GET /api/eula').hang('GET /api/update/check');
    make().start();
    await settle();
    expect(server.paths()).toEqual(
      expect.arrayContaining(['/api/registration', '/api/status', '/api/daemon/status', '/api/update/check']),
    );
    expect(server.paths()).not.toContain('/api/version');
    await vi.advanceTimersByTimeAsync(2000);
    expect(server.paths().filter((p) => p === '/api/status')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_TIMEOUT_MS);
    expect(controller.store.state.update?.error).toBe('timed out');
  });

  it('loads licence, version and configuration in that order', async () => {
    make().start();
    await settle();
    const startup = server.paths().filter((p) => ['/api/eula', '/api/version', '/api/config'].includes(p));
    expect(startup).toEqual(['/api/eula', '/api/version', '/api/config']);
    const s = controller.store.state;
    expect(s).toMatchObject({ eulaAccepted: true, eulaLoaded: true, targetNetworks: ['10.0.0.0/8'] });
    expect(s.version?.os).toBe('linux');
    expect(s.update?.latest_version).toBe('1.3.0');
  });

  it('offers a retry after a failed licence request, and the retry loads it', async () => {
    server.on('GET /api/eula', new Error('connection refused'));
    make().start();
    await settle();
    expect(controller.store.state.eulaError).toContain('connection refused');
    expect(controller.store.state.eulaLoaded).toBe(false);
    server.on('GET /api/eula', '{"accepted":false,"text":"terms"}');
    await controller.loadEula();
    expect(controller.store.state).toMatchObject({ eulaLoaded: true, eulaText: 'terms', eulaError: undefined });
  });

  it('keeps the last registration on a failed poll and drops an unreadable status', async () => {
    make();
    await controller.pollOnce();
    expect(controller.store.state.status?.edge.connected).toBe(true);
    server.on('GET /api/registration', new Error('down')).on('GET /api/status', '{"error":"refused"}');
    controller.store.update({ registration: { registered: true, end_name: 'kept' } });
    await controller.pollOnce();
    expect(controller.store.state.registration.end_name).toBe('kept');
    expect(controller.store.state.status).toBeUndefined();
  });

  it.each([
    ['{"state":"running","detail":"- 0 label"}', undefined, true],
    // Between the runs of a daemon that keeps exiting, with no agent to answer.
    ['{"state":"stopped","detail":"Daemon is not running: ActiveState=activating SubState=auto-restart"}', undefined, false],
    // A live agent outweighs whatever the service manager answers.
    ['{"state":"stopped","detail":"Daemon is not loaded"}', STATUS, true],
    ['{"state":"unknown","detail":"Failed to run systemctl: timed out"}', STATUS, true],
    ['not json', STATUS, true],
    ['not json', '{"error":"x"}', false],
  ])('daemon status %s with agent status %s counts as running: %s', async (daemon, status, running) => {
    server.on('GET /api/daemon/status', daemon).on('GET /api/status', status ?? '{"error":"x"}');
    make();
    await controller.pollOnce();
    expect(isDaemonRunning(controller.store.state)).toBe(running);
  });
});

describe('registration', () => {
  const CERT = { common_name: 'am', pem: '-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n' };

  it('sends nothing for an empty endpoint, and the inputs as typed otherwise', async () => {
    make();
    await controller.register();
    expect(server.paths('POST')).toEqual([]);
    server.on('POST /api/init', '{"success":true,"message":"Registration successful"}');
    controller.editForm({ endpointInput: '  ', endNameInput: 'Office', protectionCodeInput: ' c ' });
    await controller.register();
    const [sent] = server.sent.filter((r) => r.method === 'POST');
    expect(sent.contentType).toBe('application/json');
    expect(sent.body).toBe('{"auth_manager_endpoint":"  ","end_name":"Office","protection_code":" c "}');
    expect(controller.store.state.registrationCompleteDialog).toBe(true);
  });

  it.each([
    ['a failed request', new Error('offline'), { registrationMessage: 'Error: Error: offline' }],
    ['an unreadable body', 'Json deserialize error', { registrationMessage: '' }],
    ['a failure reply', '{"success":false,"error":"bad code\\n"}', { registrationMessage: 'Error: bad code\n' }],
    ['a failure reply without error', '{"success":false}', { registrationMessage: 'Error: ' }],
    [
      'a certificate to approve',
      JSON.stringify({ cert_approval_required: true, cert_info: CERT }),
      { certificateDialog: true, registrationMessage: '' },
    ],
  ])('handles %s', async (_, reply, want) => {
    server.on('POST /api/init', reply);
    make().editForm({ endpointInput: 'https://am', registrationMessage: 'Error: old' } as never);
    await controller.register();
    expect(controller.store.state).toMatchObject(want);
  });

  it('sends the approved certificate with Accept, and nothing with Deny', async () => {
    server
      .on('POST /api/init', JSON.stringify({ cert_approval_required: true, cert_info: CERT }))
      .on('POST /api/init-with-cert', '{"success":true,"message":"Registration successful"}');
    make().editForm({ endpointInput: 'https://am' });
    await controller.register();
    controller.denyCertificate();
    expect(controller.store.state).toMatchObject({ certificateDialog: false, pendingCertificate: undefined });
    expect(server.paths('POST')).toEqual(['/api/init']);

    await controller.register();
    await controller.acceptCertificate();
    const sent = server.sent.find((r) => r.path === '/api/init-with-cert');
    expect(JSON.parse(sent!.body)).toEqual({
      accepted_server_cert_pem: CERT.pem,
      auth_manager_endpoint: 'https://am',
      end_name: '',
      protection_code: '',
    });
    expect(Object.keys(JSON.parse(sent!.body))).toEqual([
      'accepted_server_cert_pem',
      'auth_manager_endpoint',
      'end_name',
      'protection_code',
    ]);
    expect(controller.store.state.registrationCompleteDialog).toBe(true);
  });

  it('starts the daemon from the completion dialog', async () => {
    server.on('POST /api/daemon/start', '{"success":true,"message":"Daemon loaded successfully"}');
    make().store.update({ registrationCompleteDialog: true });
    await controller.startNow();
    expect(server.sent.at(-1)).toMatchObject({ method: 'POST', path: '/api/daemon/start', body: '{}' });
    expect(controller.store.state.registrationCompleteDialog).toBe(false);
  });
});

describe('licence actions', () => {
  it('accepts even when the request fails, and Quit leaves for the quit path', async () => {
    server.on('POST /api/eula/accept', new Error('down'));
    make();
    await controller.acceptEula();
    expect(controller.store.state.eulaAccepted).toBe(true);
    controller.quit();
    expect(env.navigated).toEqual(['/app-exit']);
  });
});

describe('configuration editor', () => {
  it.each([
    ['a success reply', '{"success":true,"message":"Configuration saved."}', { saved: true }],
    ['a validation error', '{"success":false,"error":"Invalid CIDR notation: 10.0.0.0"}', { error: 'Invalid CIDR notation: 10.0.0.0' }],
    ['a plain-text refusal', 'Content type error', { error: 'Unknown error' }],
    ['a failed request', new Error('down'), { error: 'Error: down' }],
  ])('shows the outcome of %s', async (_, reply, want) => {
    server.on('PUT /api/config', reply);
    make();
    controller.addNetwork();
    controller.editNetwork(1, '10.0.0.0');
    controller.addNetwork();
    controller.removeNetwork(0);
    await controller.saveConfig();
    const sent = server.sent.find((r) => r.method === 'PUT');
    expect(sent?.body).toBe('{"target_networks":["10.0.0.0",""]}');
    expect(controller.store.state.configResult).toEqual(want);
  });
});

describe('software update', () => {
  async function offered() {
    make().start();
    await settle();
  }

  it('installs, follows the installation every 2 s and shows the result', async () => {
    server
      .on('POST /api/update/apply', '{"success":true,"message":"The installer for version 1.3.0 has been started"}')
      .on('GET /api/update/status', '{"state":"installing","version":"1.3.0"}');
    await offered();
    controller.requestUpdate();
    await controller.installUpdate();
    expect(server.sent.find((r) => r.path === '/api/update/apply')?.body).toBe('{"version":"1.3.0"}');
    expect(controller.store.state.install).toMatchObject({ state: 'installing', version: '1.3.0' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(server.paths().filter((p) => p === '/api/update/status')).toHaveLength(1);
    server.on('GET /api/update/status', '{"state":"installed","version":"1.3.0","reboot_required":true}');
    await vi.advanceTimersByTimeAsync(2000);
    expect(controller.store.state.install).toMatchObject({ state: 'installed', reboot_required: true });
    await vi.advanceTimersByTimeAsync(6000);
    expect(server.paths().filter((p) => p === '/api/update/status')).toHaveLength(2);
  });

  it.each([
    ['a failure without error text', '{"success":false}', 'Unknown error'],
    ['a failure with error text', '{"success":false,"error":"Another update is in progress"}', 'Another update is in progress'],
    ['an unreadable body', 'Json deserialize error: x', 'Json deserialize error: x'],
    ['a failed request', new Error('down'), 'Error: down'],
  ])('reports %s and can be retried', async (_, reply, error) => {
    server.on('POST /api/update/apply', reply);
    await offered();
    controller.requestUpdate();
    await controller.installUpdate();
    expect(controller.store.state).toMatchObject({ updateApplyError: error, updateApplying: false });
    expect(controller.store.state.install.state).toBe('');

    server.on('POST /api/update/apply', '{"success":true,"message":"started"}');
    controller.requestUpdate();
    expect(controller.store.state.updateApplyError).toBeUndefined();
    await controller.installUpdate();
    expect(controller.store.state.install.state).toBe('installing');
  });

  it.each([
    ['an offer', OFFER],
    ['an unreadable reply', 'Internal Server Error'],
    ['a failed request', new Error('down')],
  ])('counts the check as running until %s arrives', async (_, reply) => {
    let answer!: () => void;
    const held = new Promise<string | Error>((resolve) => (answer = () => resolve(reply)));
    server.on('GET /api/update/check', () => held as Promise<string>);
    make().start();
    await settle();
    expect(controller.store.state.updateChecking).toBe(true);
    answer();
    await settle();
    expect(controller.store.state.updateChecking).toBe(false);
  });

  it('takes the installation state from the update check', async () => {
    server.on('GET /api/update/check', JSON.stringify({ ...JSON.parse(OFFER), install: { state: 'failed', error: 'digest' } }));
    await offered();
    expect(controller.store.state.install).toMatchObject({ state: 'failed', error: 'digest' });
  });
});
