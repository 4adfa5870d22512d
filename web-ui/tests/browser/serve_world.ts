// A real `serve` of the utility in a private mount namespace (see serve_world/start.sh),
// and the files through which a test steers its fakes and reads what they were asked.

import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { freePort } from './ports';

function accepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export class ServeWorld {
  readonly dir = mkdtempSync('/var/tmp/bm-serve-world-');
  readonly token = randomBytes(32).toString('hex');
  port = 0;
  private process?: ChildProcess;
  private output = '';

  constructor(private readonly utility: string) {}

  get origin(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  /** Starts serve and waits until its port accepts connections. */
  async start(): Promise<void> {
    this.port = await freePort();
    writeFileSync(join(this.dir, 'token'), this.token, { mode: 0o600 });
    const script = join(import.meta.dirname, 'serve_world/start.sh');
    this.process = spawn('unshare', ['--mount', '--propagation', 'private', script, this.utility, this.dir, String(this.port)], {
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    this.process.stdout!.on('data', (d) => (this.output += d));
    this.process.stderr!.on('data', (d) => (this.output += d));
    const deadline = Date.now() + 30000;
    while (!(await accepts(this.port))) {
      if (this.process.exitCode !== null || Date.now() > deadline) throw new Error(`serve did not start:\n${this.output}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  async stop(): Promise<void> {
    if (this.process?.pid && this.process.exitCode === null) {
      const ended = new Promise((resolve) => this.process!.once('exit', resolve));
      process.kill(-this.process.pid, 'SIGTERM');
      await ended;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }

  file(name: string): string {
    return join(this.dir, name);
  }

  read(name: string): string {
    return existsSync(this.file(name)) ? readFileSync(this.file(name), 'utf8') : '';
  }

  write(name: string, text: string | object): void {
    writeFileSync(this.file(name), typeof text === 'string' ? text : JSON.stringify(text));
  }

  remove(name: string): void {
    rmSync(this.file(name), { force: true });
  }

  /** The agent's runs so far, each as its list of arguments followed by "code=…". */
  agentRuns(): string[][] {
    return this.read('agent.log')
      .split('=== end of run ===\n')
      .filter((run) => run !== '')
      .map((run) => run.replace(/\n$/, '').split('\n'));
  }
}
