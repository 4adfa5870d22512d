// The built page served as the utility serves it (single-page fallback, strict CSP) with a
// scripted local API whose replies each test sets, and a record of every API request.

import { readFileSync, existsSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { CSP } from './browser';

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

export interface ApiRequest {
  method: string;
  path: string;
  body: string;
  /** When the request arrived (ms since the epoch), to check the cadence of polls. */
  at: number;
}

/**
 * A reply body, or a function of the request body (which may answer later); `null` drops
 * the connection.
 */
type Reply = string | null | ((body: string) => string | null | Promise<string | null>);

export class MockServer {
  readonly requests: ApiRequest[] = [];
  readonly replies = new Map<string, Reply>();
  private server?: Server;

  constructor(private readonly dist: string) {
    this.reset();
  }

  /** A registered end with its daemon running, no update pending. */
  reset(): void {
    this.requests.length = 0;
    this.replies.clear();
    this.set('GET /api/eula', { accepted: true, text: 'Licence terms.\n\n日本語版' });
    this.set('GET /api/version', { utility_version: '1.2.2', os: 'linux', arch: 'x86_64' });
    this.set('GET /api/update/check', { current_version: '1.2.2', latest_version: null, update_available: false, security: false });
    this.set('GET /api/config', { target_networks: ['172.21.0.0/16'] });
    this.set('GET /api/registration', {
      registered: true,
      end_uuid: '0b9f5d2e-8c1a-4e7b-9f3d-2a6c8e1b4d70',
      end_name: 'Office PC',
      auth_manager_endpoint: 'https://am.example.test',
      cert_valid_from: 'Tue, 14 Jan 2025 08:30:00 +0000',
      cert_valid_to: 'Thu, 14 Jan 2027 08:30:00 +0000',
    });
    this.set('GET /api/status', {
      registration: { registered: true, end_uuid: '0b9f5d2e-8c1a-4e7b-9f3d-2a6c8e1b4d70', auth_manager_endpoint: 'https://am.example.test' },
      edge: { connected: true, endpoint: 'https://3c1e0f4a-edge:4433' },
      sessions: { count: 3, total_bytes_sent: 1536, total_bytes_received: 5368709120 },
      reachable_ends: [
        { end_uuid: '7d2c4b1a-5e6f-4a8b-9c0d-1e2f3a4b5c6d', end_name: 'Build Server' },
        { end_uuid: 'a1b2c3d4-e5f6-4711-8899-aabbccddeeff', end_name: 'Lab Mac' },
      ],
    });
    this.set('GET /api/daemon/status', { state: 'running', detail: '- 0 brindlemoors-end' });
    for (const route of ['POST /api/eula/accept', 'POST /api/daemon/start', 'POST /api/daemon/stop', 'POST /api/manual']) {
      this.set(route, { success: true, message: 'ok' });
    }
  }

  set(route: string, reply: Reply | object): void {
    this.replies.set(route, typeof reply === 'object' && reply !== null ? JSON.stringify(reply) : (reply as Reply));
  }

  bodiesOf(route: string): string[] {
    const [method, path] = route.split(' ');
    return this.requests.filter((r) => r.method === method && r.path === path).map((r) => r.body);
  }

  count(route: string): number {
    return this.bodiesOf(route).length;
  }

  timesOf(route: string): number[] {
    const [method, path] = route.split(' ');
    return this.requests.filter((r) => r.method === method && r.path === path).map((r) => r.at);
  }

  async start(): Promise<string> {
    this.server = createServer((req, res) => void this.handle(req, res));
    await new Promise<void>((resolve) => this.server!.listen(0, '127.0.0.1', resolve));
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  async stop(): Promise<void> {
    this.server?.closeAllConnections();
    await new Promise<void>((resolve) => this.server?.close(() => resolve()) ?? resolve());
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    if (path.startsWith('/api/')) return this.api(req, res, path);
    const file = normalize(join(this.dist, path === '/' ? 'index.html' : path));
    const found = file.startsWith(this.dist) && existsSync(file) && !file.endsWith('/');
    const served = found ? file : join(this.dist, 'index.html');
    const type = TYPES[extname(served)] ?? 'application/octet-stream';
    const headers: Record<string, string> = { 'Content-Type': type, 'X-Content-Type-Options': 'nosniff' };
    if (type === 'text/html') headers['Content-Security-Policy'] = CSP;
    res.writeHead(200, headers).end(readFileSync(served));
  }

  private async api(req: IncomingMessage, res: ServerResponse, path: string): Promise<void> {
    let body = '';
    for await (const chunk of req) body += chunk;
    this.requests.push({ method: req.method ?? '', path, body, at: Date.now() });
    const reply = this.replies.get(`${req.method} ${path}`);
    const text = typeof reply === 'function' ? await reply(body) : reply;
    if (text === null) return void res.destroy();
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(text ?? '{"success":false,"error":"no such route"}');
  }
}
