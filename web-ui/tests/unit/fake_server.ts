// A scripted local API for the controller tests: replies by "METHOD path", a record of
// every request, and replies that can be held back until a test releases them.

export type Handler = string | Error | ((body: string) => string | Error | Promise<string>);

export interface Sent {
  method: string;
  path: string;
  body: string;
  contentType: string | null;
}

export class FakeServer {
  readonly sent: Sent[] = [];
  private routes = new Map<string, Handler>();

  on(route: string, handler: Handler): this {
    this.routes.set(route, handler);
    return this;
  }

  /** A reply that waits until release() is called; meanwhile the request is pending. */
  hold(route: string): { release: (body: string) => void } {
    let release!: (body: string) => void;
    const pending = new Promise<string>((resolve) => (release = resolve));
    this.on(route, () => pending);
    return { release: (body) => release(body) };
  }

  /** Never answers, unless the request is aborted. */
  hang(route: string): this {
    return this.on(route, () => new Promise<string>(() => {}));
  }

  paths(method?: string): string[] {
    return this.sent.filter((r) => !method || r.method === method).map((r) => r.path);
  }

  fetch = async (path: string, init: RequestInit = {}): Promise<Response> => {
    const method = init.method ?? 'GET';
    const headers = new Headers(init.headers);
    this.sent.push({ method, path, body: String(init.body ?? ''), contentType: headers.get('Content-Type') });
    const handler = this.routes.get(`${method} ${path}`) ?? new Error(`no route ${method} ${path}`);
    const produced = typeof handler === 'function' ? handler(String(init.body ?? '')) : handler;
    const aborted = new Promise<never>((_, reject) =>
      init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
    );
    const body = await Promise.race([Promise.resolve(produced), aborted]);
    if (body instanceof Error) throw body;
    return new Response(body);
  };
}
