// The page as the utility serves it: a real `serve` process with its fakes around it.
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { checkedIndex, CurrentSession, launchBrowser } from './browser';
import { ServeWorld } from './serve_world';

const utility = process.env.BM_UTILITY;
if (!utility && process.env.CI) throw new Error('BM_UTILITY must name the utility program in CI');

const der = Buffer.from(Array.from({ length: 512 }, (_, i) => (i * 29 + 3) % 256));
const pem = `-----BEGIN CERTIFICATE-----\n${der.toString('base64').replace(/(.{64})/g, '$1\n')}\n-----END CERTIFICATE-----\n`;
const fingerprint = createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g)!.join(':');
const STATUS = {
  registration: { registered: true, end_uuid: '0b9f5d2e-8c1a-4e7b-9f3d-2a6c8e1b4d70', auth_manager_endpoint: 'https://am.example.test' },
  edge: { connected: true, endpoint: null },
  sessions: { count: 2, total_bytes_sent: 2048, total_bytes_received: 3145728 },
  reachable_ends: [{ end_uuid: '7d2c4b1a-5e6f-4a8b-9c0d-1e2f3a4b5c6d', end_name: 'Build Server' }],
};

describe.skipIf(!utility)('the page served by the utility', () => {
  let world: ServeWorld;
  let browser: Browser;
  const current = new CurrentSession(() => browser);

  beforeAll(async () => {
    world = new ServeWorld(utility!);
    world.write('cert_info.json', {
      common_name: 'am.example.test',
      hash_algorithm: 'SHA256withECDSA',
      issuer: 'CN=Example Private CA',
      pem,
      san: ['am.example.test'],
      valid_from: '2025-01-14 08:30:00 UTC',
      valid_to: '2027-01-14 08:30:00 UTC',
    });
    await world.start();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await world?.stop();
  });
  beforeEach(() => {
    for (const f of ['agent.log', 'systemctl.log', 'status.json', 'active', 'substate', 'home/registration.json', 'home/brindlemoors-end.yaml']) {
      world.remove(f);
    }
    world.write('home/.eula_accepted', '1');
  });
  afterEach(async () => expect(await current.close()).toEqual([]));

  /** A browser session that has traded the token for the cookie, on the page "/". */
  const enter = (options: Parameters<CurrentSession['open']>[2] = {}) =>
    current.open(world.origin, `/?token=${world.token}`, options);
  const textOf = (selector: string) => current.textOf(selector);
  const poll = (fn: () => unknown, timeout = 5000) => expect.poll(fn, { timeout, interval: 50 });

  it('trades the token in the address for a cookie the page cannot read, and moves to /', async () => {
    const page = await enter();
    expect(page.url()).toBe(`${world.origin}/`);
    const cookies = await current.it.context.cookies();
    expect(cookies).toEqual([
      expect.objectContaining({ name: 'brindlemoors_end_utility_token', value: world.token, httpOnly: true, sameSite: 'Strict', path: '/' }),
    ]);
    expect(await page.evaluate(() => document.cookie)).toBe('');
    await poll(textOf('#version-table')).toContain('1.2.2');
  });

  it('records consent with I Agree, and Quit after declining leaves for the quit path', async () => {
    world.remove('home/.eula_accepted');
    let page = await enter();
    await page.getByRole('button', { name: 'I Agree' }).click();
    await page.locator('.utility-container').waitFor();
    await poll(() => existsSync(world.file('home/.eula_accepted'))).toBe(true);
    expect(await current.close()).toEqual([]);

    world.remove('home/.eula_accepted');
    page = await enter();
    await page.getByRole('button', { name: 'I Do Not Agree' }).click();
    await page.getByRole('button', { name: 'Quit' }).click();
    await page.waitForURL(`${world.origin}/app-exit`);
    expect(existsSync(world.file('home/.eula_accepted'))).toBe(false);
  });

  it('retries a licence request that failed', async () => {
    world.remove('home/.eula_accepted');
    let failed = false;
    const page = await current.open(world.origin, `/?token=${world.token}`, {}, (p) =>
      p.route('**/api/eula', (route) => (failed ? route.continue() : ((failed = true), route.abort()))),
    );
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByRole('button', { name: 'I Agree' }).waitFor();
    expect(await page.locator('.eula-text').innerText()).toContain('bootstrap 5.3.0: MIT');
    expect(current.it.problems.splice(0).sort()).toEqual([
      'console: Failed to load resource: net::ERR_FAILED',
      `failed: GET ${world.origin}/api/eula net::ERR_FAILED`,
    ]);
  });

  it.each([
    ['fr', 'ja-JP', 'BrindleMoors End Utility', -1],
    [undefined, 'ja-JP', 'BrindleMoors End ユーティリティ', 1],
    ['ja', 'en-US', 'BrindleMoors End ユーティリティ', 1],
  ])('starts with a stored language %s and a browser in %s', async (storedLanguage, locale, title, selected) => {
    const page = await enter({ storedLanguage, locale });
    await poll(textOf('.banner-title')).toBe(title);
    expect(await page.locator('.banner-lang-option').evaluateAll(checkedIndex)).toBe(selected);
  });

  it('registers: nothing without an endpoint, the error alert, the certificate dialog, Start Now', async () => {
    const page = await enter();
    await page.getByRole('button', { name: 'Register' }).click();
    await page.waitForTimeout(500);
    expect(world.agentRuns()).toEqual([]);

    await page.locator('#end-name').fill('Office PC');
    await page.locator('#protection-code').fill(' code ');
    await page.locator('#endpoint').fill('https://refused.example.test');
    await page.getByRole('button', { name: 'Register' }).click();
    await poll(textOf('.registration-card .alert-danger')).toBe('Error: Registration failed: 401 Unauthorized');

    await page.locator('#endpoint').fill('https://untrusted.example.test');
    await page.getByRole('button', { name: 'Register' }).click();
    await poll(textOf('#certificate-fingerprint')).toBe(fingerprint);
    expect(await page.locator('#certificate-dialog tr').count()).toBe(7);
    await page.getByRole('button', { name: 'Deny' }).click();
    await page.waitForTimeout(500);
    expect(world.agentRuns()).toHaveLength(2);

    await page.getByRole('button', { name: 'Register' }).click();
    await page.getByRole('button', { name: 'Accept' }).click();
    await page.getByRole('button', { name: 'Start Now' }).click();
    await poll(() => world.read('systemctl.log')).toContain('start brindlemoors-end.service');
    const runs = world.agentRuns();
    expect(runs).toHaveLength(4);
    const accepted = runs[3].join('\n');
    expect(accepted).toContain(`--accept-server-cert\n${pem}`);
    expect(accepted).toContain('code= code ');
    expect(runs.flat()).not.toContain(' code ');
    await page.locator('.registration-card').waitFor({ state: 'detached', timeout: 5000 });
    await poll(textOf('#registration-state')).toBe('Registered');
  });

  it('shows the polled status with its badges, missing values and reachable ends', async () => {
    world.write('active', 'active');
    world.write('status.json', STATUS);
    const page = await enter();
    await poll(textOf('#edge-state')).toBe('Connected');
    expect(await page.locator('#daemon-state').innerText()).toBe('Running');
    expect(await page.locator('#status-details').innerText()).toContain('Edge EP: —');
    expect(await page.locator('#session-stats tbody').innerText()).toMatch(/2\s+Total Bytes Sent\s+2\.0 KB\s+Total Bytes Received\s+3\.0 MB/);
    await page.getByRole('button', { name: 'Build Server' }).click();
    await page.locator('#collapseEnd0').getByTitle('Copy').click();
    await poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe('7d2c4b1a-5e6f-4a8b-9c0d-1e2f3a4b5c6d');

    await page.locator('#daemon-stop').click();
    world.remove('status.json');
    await poll(textOf('#daemon-state'), 5000).toBe('Not Running');
    expect(world.read('systemctl.log')).toContain('stop brindlemoors-end.service');
    expect(await page.locator('#edge-state').innerText()).toBe('Disconnected');
    expect(await page.getByText('Daemon is not running. No live data available.').count()).toBe(2);
  });

  // A daemon that keeps exiting (unregistered) sits in systemd's restart delay between runs.
  // A live agent means a running daemon, whatever the service manager answers.
  it.each([
    ['an auto-restarting daemon without an agent', 'activating', 'auto-restart', false, 'Not Running'],
    ['a live agent while the unit is auto-restarting', 'activating', 'auto-restart', true, 'Running'],
    ['a live agent while the unit is reported failed', 'failed', 'failed', true, 'Running'],
  ])('shows %s as the badge says', async (_, active, substate, live, badge) => {
    world.write('active', active);
    world.write('substate', substate);
    if (live) world.write('status.json', STATUS);
    const page = await enter();
    // The second query of the unit comes a poll after the first reply was shown.
    await poll(() => world.read('systemctl.log').match(/^show /gm)?.length ?? 0, 15000).toBeGreaterThanOrEqual(2);
    expect(await page.locator('#daemon-state').innerText()).toBe(badge);
    expect(await page.locator('#daemon-start').isDisabled()).toBe(live);
    expect(await page.locator('#daemon-stop').isDisabled()).toBe(!live);
    expect(await page.locator('#edge-state').innerText()).toBe(live ? 'Connected' : 'Disconnected');
  });

  it('saves the target networks, and shows both kinds of refusal', async () => {
    world.write('home/brindlemoors-end.yaml', 'Directory: /var/lib/brindlemoors-end\nTargetNetworks:\n  - 10.1.0.0/16\n');
    const page = await enter();
    const rows = page.locator('#target-networks input');
    await poll(() => rows.inputValue()).toBe('10.1.0.0/16');
    await page.getByRole('button', { name: 'Add Network' }).click();
    await rows.nth(1).fill('10.0.0.0');
    await page.getByRole('button', { name: 'Save' }).click();
    await poll(textOf('#config-message')).toBe('✗ Invalid CIDR notation: 10.0.0.0');

    await rows.nth(1).fill('10.2.0.0/16');
    await page.locator('#target-networks').getByTitle('Remove').first().click();
    await page.getByRole('button', { name: 'Save' }).click();
    await poll(textOf('#config-message')).toBe('✓ Saved. Restart the daemon for changes to take effect.');
    expect(world.read('home/brindlemoors-end.yaml')).toMatch(/^Directory: \/var\/lib\/brindlemoors-end\nTargetNetworks:\n\s*- 10\.2\.0\.0\/16\n/);

    world.write('home/brindlemoors-end.yaml', 'TargetNetworks: [unclosed\n');
    await page.getByRole('button', { name: 'Save' }).click();
    await poll(textOf('#config-message')).toMatch(/^✗ .+/);
    expect(await page.locator('#config-message').innerText()).not.toContain('Saved');
    expect(world.read('home/brindlemoors-end.yaml')).toBe('TargetNetworks: [unclosed\n');
  });
});
