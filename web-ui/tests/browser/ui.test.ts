import { createHash } from 'node:crypto';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { checkedIndex, CurrentSession, launchBrowser } from './browser';
import { MockServer } from './mock_server';

const root = join(import.meta.dirname, '../..');
const dist = process.env.BM_WEB_UI_DIST_DIR ?? join(root, 'dist');
const server = new MockServer(dist);
let origin = '';
let browser: Browser;
const current = new CurrentSession(() => browser);

beforeAll(async () => {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built page in ${dist}: run npm run build first`);
  origin = await server.start();
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
  await server.stop();
});
beforeEach(() => server.reset());
afterEach(async () => expect(await current.close()).toEqual([]));

const open = (options: Parameters<CurrentSession['open']>[2] = {}) => current.open(origin, '/', options);
const textOf = (selector: string) => current.textOf(selector);
const poll = (fn: () => unknown, timeout = 5000) => expect.poll(fn, { timeout, interval: 50 });

describe('licence agreement', () => {
  beforeEach(() => server.set('GET /api/eula', { accepted: false, text: 'Terms of use.\n  Indented line.' }));

  it('shows the text as served; I Agree records consent and shows the main page', async () => {
    const page = await open();
    await poll(textOf('.eula-text')).toBe('Terms of use.\n  Indented line.');
    expect(await page.locator('.utility-container').count()).toBe(0);
    await page.getByRole('button', { name: 'I Agree' }).click();
    await page.locator('.utility-container').waitFor();
    expect(server.bodiesOf('POST /api/eula/accept')).toEqual(['{}']);
  });

  it('asks before quitting; Cancel goes back and Quit leaves for the quit path', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'I Do Not Agree' }).click();
    await poll(textOf('.alert-warning')).toContain('The application will close if you decline.');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('button', { name: 'I Do Not Agree' }).click();
    await page.getByRole('button', { name: 'Quit' }).click();
    await page.waitForURL(`${origin}/app-exit`);
  });

  it('offers a retry when the request fails, and the retry shows the agreement', async () => {
    server.set('GET /api/eula', null);
    const page = await open();
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    server.set('GET /api/eula', { accepted: false, text: 'Terms.' });
    await page.getByRole('button', { name: 'Retry' }).click();
    await poll(textOf('.eula-text')).toBe('Terms.');
    // The dropped connection is reported on the console, as it should be.
    expect(current.it.problems.splice(0).sort()).toEqual([
      'console: Failed to load resource: net::ERR_EMPTY_RESPONSE',
      `failed: GET ${origin}/api/eula net::ERR_EMPTY_RESPONSE`,
    ]);
  });
});

describe('language', () => {
  it.each([
    ['a stored fr shows English and selects neither option', { storedLanguage: 'fr', locale: 'ja-JP' }, 'BrindleMoors End Utility', -1],
    ['a browser in ja-JP starts in Japanese', { locale: 'ja-JP' }, 'BrindleMoors End ユーティリティ', 1],
    ['a stored ja wins over an English browser', { storedLanguage: 'ja', locale: 'en-US' }, 'BrindleMoors End ユーティリティ', 1],
    ['an English browser starts in English', { locale: 'en-US' }, 'BrindleMoors End Utility', 0],
  ])('%s', async (_, options, title, selected) => {
    const page = await open(options);
    await poll(textOf('.banner-title')).toBe(title);
    expect(await page.locator('.banner-lang-option').evaluateAll(checkedIndex)).toBe(selected);
  });

  it('switches every text at once and keeps the choice', async () => {
    const page = await open();
    await page.getByText('Channel Session Statistics').waitFor();
    await page.getByRole('radio', { name: '日本語' }).click();
    await poll(textOf('.banner-title')).toBe('BrindleMoors End ユーティリティ');
    const body = await page.locator('body').innerText();
    for (const want of ['ステータス', 'チャンネルセッション統計', '到達可能なEnd', 'ソフトウェア更新', 'バージョン情報', '詳細設定', 'ソフトウェアモジュールとライセンス']) {
      expect(body).toContain(want);
    }
    expect(body).not.toContain('Channel Session Statistics');
    expect(await page.evaluate(() => localStorage.getItem('lang'))).toBe('ja');
  });
});

describe('registration', () => {
  const der = Buffer.from(Array.from({ length: 420 }, (_, i) => (i * 13 + 1) % 256));
  const pem = `-----BEGIN CERTIFICATE-----\n${der.toString('base64').replace(/(.{64})/g, '$1\n')}\n-----END CERTIFICATE-----\n`;
  const fingerprint = createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g)!.join(':');
  const certInfo = {
    common_name: 'am.example.test',
    hash_algorithm: 'SHA256withRSA',
    issuer: 'CN=Example Private CA',
    pem,
    san: ['am.example.test', '10.0.0.5'],
    valid_from: '2025-01-14 08:30:00 UTC',
    valid_to: '2027-01-14 08:30:00 UTC',
  };

  beforeEach(() => server.set('GET /api/registration', { registered: false }));

  async function fill(page: Page, endpoint: string) {
    await page.locator('#end-name').fill('Office PC');
    await page.locator('#endpoint').fill(endpoint);
    await page.locator('#protection-code').fill('code 1');
  }

  it('sends nothing without an endpoint; a success offers Start Now, which starts the daemon', async () => {
    server.set('POST /api/init', { success: true, message: 'Registration successful' });
    const page = await open();
    await page.getByRole('button', { name: 'Register' }).click();
    await page.waitForTimeout(300);
    expect(server.count('POST /api/init')).toBe(0);
    await fill(page, 'https://am.example.test');
    await page.getByRole('button', { name: 'Register' }).click();
    await page.getByRole('button', { name: 'Start Now' }).click();
    await poll(() => server.count('POST /api/daemon/start')).toBe(1);
    expect(server.bodiesOf('POST /api/init')).toEqual([
      '{"auth_manager_endpoint":"https://am.example.test","end_name":"Office PC","protection_code":"code 1"}',
    ]);
    expect(await page.locator('#registration-complete').count()).toBe(0);
  });

  it('shows the certificate with its fingerprint; Deny sends nothing and Accept sends the certificate', async () => {
    server.set('POST /api/init', { cert_approval_required: true, cert_info: certInfo });
    server.set('POST /api/init-with-cert', { success: true, message: 'Registration successful' });
    const page = await open();
    await fill(page, 'https://am.example.test');
    await page.getByRole('button', { name: 'Register' }).click();
    const dialog = page.locator('#certificate-dialog');
    await poll(textOf('#certificate-fingerprint')).toBe(fingerprint);
    const rows = await dialog.locator('tr').allInnerTexts();
    expect(rows.map((r) => r.replace(/\s+/g, ' ').trim())).toEqual([
      'Issuer CN=Example Private CA',
      'Common Name am.example.test',
      'SAN am.example.test, 10.0.0.5',
      'Valid From 2025-01-14 08:30:00 UTC',
      'Valid To 2027-01-14 08:30:00 UTC',
      'Hash Algorithm SHA256withRSA',
      `SHA-256 Fingerprint ${fingerprint}`,
    ]);
    await page.getByRole('button', { name: 'Deny' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(server.count('POST /api/init-with-cert')).toBe(0);

    await page.getByRole('button', { name: 'Register' }).click();
    await page.getByRole('button', { name: 'Accept' }).click();
    await page.locator('#registration-complete').waitFor();
    expect(JSON.parse(server.bodiesOf('POST /api/init-with-cert')[0])).toEqual({
      accepted_server_cert_pem: pem,
      auth_manager_endpoint: 'https://am.example.test',
      end_name: 'Office PC',
      protection_code: 'code 1',
    });
  });

  it('shows the error alert, and the card goes once the poll reports the end registered', async () => {
    server.set('POST /api/init', { success: false, error: 'Registration failed: 401 Unauthorized' });
    const page = await open();
    await fill(page, 'https://am.example.test');
    await page.getByRole('button', { name: 'Register' }).click();
    await poll(textOf('.alert-danger')).toBe('Error: Registration failed: 401 Unauthorized');
    server.set('GET /api/registration', { registered: true, end_uuid: 'u', end_name: 'Office PC' });
    await page.locator('.registration-card').waitFor({ state: 'detached', timeout: 5000 });
  });
});

describe('status', () => {
  it('shows the badges, the statistics and the reachable ends, and copies an end UUID', async () => {
    const page = await open();
    await poll(textOf('#daemon-state')).toBe('Running');
    expect(await page.locator('#registration-state').innerText()).toBe('Registered');
    expect(await page.locator('#edge-state').innerText()).toBe('Connected');
    expect(await page.locator('#session-stats tbody').innerText()).toMatch(/Active Sessions\s+3\s+Total Bytes Sent\s+1\.5 KB\s+Total Bytes Received\s+5\.0 GB/);
    expect(await page.locator('#daemon-start').isDisabled()).toBe(true);
    await page.locator('#daemon-stop').click();
    await poll(() => server.count('POST /api/daemon/stop')).toBe(1);

    await page.getByRole('button', { name: 'Lab Mac' }).click();
    await page.locator('#collapseEnd1.show').waitFor();
    await page.locator('#collapseEnd1').getByTitle('Copy').click();
    await poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe('a1b2c3d4-e5f6-4711-8899-aabbccddeeff');
    // The open section stays open across later polls.
    const seen = server.count('GET /api/status');
    await poll(() => server.count('GET /api/status'), 10000).toBeGreaterThanOrEqual(seen + 2);
    expect(await page.locator('#collapseEnd1.show').count()).toBe(1);
  });

  it('follows the polls every 2 s: a stopped daemon, no agent and missing values', async () => {
    const page = await open();
    await poll(textOf('#daemon-state')).toBe('Running');
    server.set('GET /api/status', { error: 'No such file or directory (os error 2)' });
    server.set('GET /api/daemon/status', { state: 'stopped', detail: 'Daemon is not loaded' });
    server.set('GET /api/registration', { registered: true, cert_valid_from: 'Tue, 14 Jan 2025 08:30:00 +0000' });
    await poll(textOf('#daemon-state'), 3000).toBe('Not Running');
    expect(await page.locator('#edge-state').innerText()).toBe('Disconnected');
    expect(await page.locator('#daemon-start').isDisabled()).toBe(false);
    expect(await page.locator('#daemon-stop').isDisabled()).toBe(true);
    expect(await page.getByText('Daemon is not running. No live data available.').count()).toBe(2);
    const details = (await page.locator('#status-details').innerText()).split('\n');
    expect(details).toEqual(['Name: —', 'UUID: —', 'Auth: —', 'Edge EP: —', 'Cert Valid: Tue, 14 Jan 2025 08:30:00 +0000 — —']);

    // Polling goes on, and no faster than every 2 s: a late tick may shorten one gap, so
    // the bound is on the span of three polls (a busy machine only makes it longer).
    const before = server.count('GET /api/status');
    await poll(() => server.count('GET /api/status'), 15000).toBeGreaterThanOrEqual(before + 3);
    const times = server.timesOf('GET /api/status').slice(before, before + 3);
    expect(times[2] - times[0]).toBeGreaterThanOrEqual(3000);
  });

  it('lets a loaded job be stopped while its agent does not answer yet', async () => {
    server.set('GET /api/status', { error: 'Connection refused (os error 111)' });
    const page = await open();
    await poll(textOf('#daemon-state')).toBe('Running');
    expect(await page.locator('#daemon-stop').isDisabled()).toBe(false);
    expect(await page.locator('#edge-state').innerText()).toBe('Disconnected');
  });
});

describe('configuration editor', () => {
  it.each([
    ['saved', { success: true, message: 'Configuration saved.' }, '✓ Saved. Restart the daemon for changes to take effect.'],
    ['refused by the check', { success: false, error: 'Invalid CIDR notation: 10.0.0.0' }, '✗ Invalid CIDR notation: 10.0.0.0'],
    ['refused by the body reader', 'Json deserialize error: invalid type', '✗ Unknown error'],
  ])('adds, removes and saves rows: %s', async (_, reply, message) => {
    server.set('GET /api/config', { target_networks: ['10.1.0.0/16', '10.2.0.0/16'] });
    server.set('PUT /api/config', reply);
    const page = await open();
    const rows = page.locator('#target-networks input');
    await poll(() => rows.count()).toBe(2);
    await page.getByRole('button', { name: 'Add Network' }).click();
    await rows.nth(2).fill('10.0.0.0');
    await page.locator('#target-networks').getByTitle('Remove').first().click();
    await page.getByRole('button', { name: 'Save' }).click();
    await poll(textOf('#config-message')).toBe(message);
    expect(server.bodiesOf('PUT /api/config')).toEqual(['{"target_networks":["10.2.0.0/16","10.0.0.0"]}']);
  });
});

describe('software update', () => {
  const offer = {
    current_version: '1.2.2',
    latest_version: '1.3.0',
    update_available: true,
    security: true,
    notes_url: 'https://updates.example.test/notes/1.3.0',
  };

  it('offers the update with its security badge, installs it and shows the result', async () => {
    server.set('GET /api/update/check', offer);
    server.set('POST /api/update/apply', { success: true, message: 'The installer for version 1.3.0 has been started' });
    server.set('GET /api/update/status', { state: 'installing', version: '1.3.0', error: null, reboot_required: false });
    const page = await open();
    await poll(textOf('#update-card')).toContain('A new version is available: 1.3.0 (current 1.2.2)');
    expect(await page.locator('#update-card .badge').innerText()).toBe('Security update');
    expect(await page.locator('#update-card').innerText()).toContain('Release notes: https://updates.example.test/notes/1.3.0');
    await page.getByRole('button', { name: 'Update' }).click();
    await page.getByRole('button', { name: 'Install' }).click();
    await poll(textOf('#update-card')).toContain('Installing version 1.3.0');
    expect(server.bodiesOf('POST /api/update/apply')).toEqual(['{"version":"1.3.0"}']);
    server.set('GET /api/update/status', { state: 'installed', version: '1.3.0', error: null, reboot_required: false });
    await poll(textOf('#update-card'), 5000).toContain('The update is complete. Installed version: 1.3.0');
    expect(await page.locator('#update-card').innerText()).toContain('Close this utility and open it again');
  });

  it('shows a failed installation above the offer and lets it be tried again', async () => {
    server.set('GET /api/update/check', { ...offer, security: false, install: { state: 'failed', version: '1.3.0', error: 'installer exited with 1' } });
    server.set('POST /api/update/apply', { success: false });
    const page = await open();
    await poll(textOf('#update-card .alert-danger')).toBe('Update failed: installer exited with 1');
    expect(await page.locator('#update-card .badge').count()).toBe(0);
    await page.getByRole('button', { name: 'Update' }).click();
    await page.getByRole('button', { name: 'Install' }).click();
    await poll(textOf('#update-card .alert-danger')).toBe('Update failed: Unknown error');
    server.set('POST /api/update/apply', { success: true, message: 'started' });
    server.set('GET /api/update/status', { state: 'installing', version: '1.3.0' });
    await page.getByRole('button', { name: 'Update' }).click();
    await page.getByRole('button', { name: 'Install' }).click();
    await poll(textOf('#update-card')).toContain('Installing version 1.3.0');
  });
});

describe('screenshots', () => {
  const out = process.env.BM_SCREENSHOT_DIR;
  it.skipIf(!out).each([
    ['en', 'main-page-en.png'],
    ['ja', 'main-page-ja.png'],
  ])('of the main page in %s', async (lang, file) => {
    server.set('GET /api/update/check', { current_version: '1.2.2', latest_version: '1.3.0', update_available: true, security: true });
    const page = await open({ storedLanguage: lang });
    await poll(textOf('#daemon-state')).toBe(lang === 'ja' ? '稼働中' : 'Running');
    await page.evaluate(() => document.fonts.ready);
    mkdirSync(out!, { recursive: true });
    await page.screenshot({ path: join(out!, file) });
  });
});
