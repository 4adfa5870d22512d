// Loading, polling and the user's actions: every change of the page's state goes
// through here, so the components only render and call these methods.

import { Api, type Reply } from './api';
import { parseJson, readTargetNetworks, type InitResponse } from './replies';
import { INITIAL_INSTALL, isInstalling, Store, type AppState } from './state';
import { TEXTS } from './texts';

export const POLL_INTERVAL_MS = 2000;
/** The update check asks a server far away; it must never hold up the rest of the page. */
export const UPDATE_CHECK_TIMEOUT_MS = 60000;
export const QUIT_PATH = '/app-exit';
const UNKNOWN_ERROR = TEXTS.en.unknownError;

/** The browser facilities the page uses, replaceable in tests. */
export interface Environment {
  storage?: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  browserLanguage?: string;
  clipboard?: { writeText(text: string): Promise<void> } | null;
  navigate(path: string): void;
}

export function initialLanguage(env: Environment): string {
  try {
    const stored = env.storage?.getItem('lang');
    if (stored !== null && stored !== undefined) return stored;
  } catch {
    // Storage that refuses access counts as empty.
  }
  return env.browserLanguage?.startsWith('ja') ? 'ja' : 'en';
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class Controller {
  private stopped = false;
  private installLoop?: { cancelled: boolean };
  private unsubscribe?: () => void;

  constructor(
    readonly store: Store,
    private readonly api: Api,
    private readonly env: Environment,
  ) {}

  private get state(): AppState {
    return this.store.state;
  }

  private set(patch: Partial<AppState>): void {
    this.store.update(patch);
  }

  /** Starts loading and polling. The polls start at once; nothing waits for the update check. */
  start(): void {
    this.unsubscribe = this.store.subscribe(() => this.followInstall());
    void this.pollLoop();
    void this.checkForUpdate();
    void this.loadStartup();
  }

  stop(): void {
    this.stopped = true;
    this.unsubscribe?.();
    if (this.installLoop) this.installLoop.cancelled = true;
  }

  private async loadStartup(): Promise<void> {
    await this.loadEula();
    const version = await this.api.version();
    if (version.kind === 'ok') this.set({ version: version.value });
    const config = await this.api.config();
    const rows = 'body' in config ? readTargetNetworks(config.body) : undefined;
    if (rows) this.set({ targetNetworks: rows });
  }

  async loadEula(): Promise<void> {
    const reply = await this.api.eula();
    if (reply.kind === 'ok') {
      this.set({
        eulaText: reply.value.text,
        eulaAccepted: reply.value.accepted,
        eulaLoaded: true,
        eulaError: undefined,
      });
    } else {
      this.set({ eulaError: reply.kind === 'failed' ? reply.error : UNKNOWN_ERROR });
    }
  }

  private async checkForUpdate(): Promise<void> {
    const reply = await this.api.updateCheck(UPDATE_CHECK_TIMEOUT_MS);
    if (reply.kind === 'ok') {
      const install = reply.value.install;
      this.set({ update: reply.value, updateChecking: false, ...(install ? { install } : {}) });
    } else if (reply.kind === 'failed') {
      this.set({
        update: { current_version: '', update_available: false, security: false, error: reply.error },
        updateChecking: false,
      });
    } else {
      this.set({ updateChecking: false });
    }
  }

  async pollOnce(): Promise<void> {
    const registration = await this.api.registration();
    if (registration.kind === 'ok') this.set({ registration: registration.value });
    const status = await this.api.status();
    this.set({ status: status.kind === 'ok' ? status.value : undefined });
    const daemon = await this.api.daemonStatus();
    this.set({ daemon: daemon.kind === 'ok' ? daemon.value : undefined });
  }

  private async pollLoop(): Promise<void> {
    while (!this.stopped) {
      await this.pollOnce();
      await sleep(POLL_INTERVAL_MS);
    }
  }

  // Runs the install poll while the install state is "installing".
  private followInstall(): void {
    const installing = isInstalling(this.state);
    if (installing && !this.installLoop) {
      const loop = { cancelled: false };
      this.installLoop = loop;
      void this.installPoll(loop);
    } else if (!installing && this.installLoop) {
      this.installLoop.cancelled = true;
      this.installLoop = undefined;
    }
  }

  private async installPoll(loop: { cancelled: boolean }): Promise<void> {
    for (;;) {
      await sleep(POLL_INTERVAL_MS);
      if (loop.cancelled || this.stopped) return;
      const reply = await this.api.updateStatus();
      if (loop.cancelled || this.stopped) return;
      if (reply.kind === 'ok' && reply.value.state !== 'installing') {
        this.set({ install: reply.value });
        return;
      }
    }
  }

  chooseLanguage(language: string): void {
    this.set({ language });
    try {
      this.env.storage?.setItem('lang', language);
    } catch {
      // The choice still holds for this page.
    }
  }

  async acceptEula(): Promise<void> {
    await this.api.acceptEula();
    this.set({ eulaAccepted: true });
  }

  declineEula = () => this.set({ declineConfirmation: true });
  cancelDecline = () => this.set({ declineConfirmation: false });
  quit = () => this.env.navigate(QUIT_PATH);

  editForm(patch: Pick<Partial<AppState>, 'endNameInput' | 'endpointInput' | 'protectionCodeInput'>): void {
    this.set(patch);
  }

  private form() {
    const s = this.state;
    return { endName: s.endNameInput, endpoint: s.endpointInput, protectionCode: s.protectionCodeInput };
  }

  async register(): Promise<void> {
    this.set({ registrationMessage: '' });
    if (this.state.endpointInput === '') return;
    this.handleInit(await this.api.init(this.form()), true);
  }

  async acceptCertificate(): Promise<void> {
    const cert = this.state.pendingCertificate;
    this.set({ certificateDialog: false, pendingCertificate: undefined });
    this.handleInit(await this.api.initWithCert(this.form(), cert), false);
  }

  denyCertificate = () => this.set({ certificateDialog: false, pendingCertificate: undefined });

  private handleInit(reply: Reply<InitResponse>, mayAskForCertificate: boolean): void {
    if (reply.kind === 'failed') {
      this.set({ registrationMessage: `Error: ${reply.error}` });
    } else if (reply.kind === 'unreadable') {
      this.set({ registrationMessage: '' });
    } else if (mayAskForCertificate && reply.value.cert_approval_required) {
      this.set({ registrationMessage: '', pendingCertificate: reply.value.cert_info, certificateDialog: true });
    } else if (reply.value.success) {
      this.set({ registrationMessage: '', registrationCompleteDialog: true });
    } else {
      this.set({ registrationMessage: `Error: ${reply.value.error}` });
    }
  }

  async startNow(): Promise<void> {
    this.set({ registrationCompleteDialog: false });
    await this.api.daemonStart();
  }

  later = () => this.set({ registrationCompleteDialog: false });

  async startDaemon(): Promise<void> {
    await this.api.daemonStart();
  }

  async stopDaemon(): Promise<void> {
    await this.api.daemonStop();
  }

  async openManual(): Promise<void> {
    await this.api.openManual();
  }

  async copy(text: string): Promise<void> {
    try {
      await this.env.clipboard?.writeText(text);
    } catch {
      // A refused clipboard is not reported.
    }
  }

  editNetwork(index: number, value: string): void {
    this.set({ targetNetworks: this.state.targetNetworks.map((row, i) => (i === index ? value : row)) });
  }

  removeNetwork(index: number): void {
    this.set({ targetNetworks: this.state.targetNetworks.filter((_, i) => i !== index) });
  }

  addNetwork = () => this.set({ targetNetworks: [...this.state.targetNetworks, ''] });

  async saveConfig(): Promise<void> {
    const got = await this.api.saveConfig(this.state.targetNetworks);
    if ('error' in got) {
      this.set({ configResult: { error: got.error } });
      return;
    }
    const reply = parseJson(got.body) as { success?: unknown; error?: unknown } | null | undefined;
    if (typeof reply === 'object' && reply !== null && reply.success === true) {
      this.set({ configResult: { saved: true } });
    } else {
      const error = typeof reply === 'object' && reply !== null && typeof reply.error === 'string' ? reply.error : '';
      this.set({ configResult: { error: error || UNKNOWN_ERROR } });
    }
  }

  requestUpdate = () =>
    this.set({ updateApplyError: undefined, install: { ...INITIAL_INSTALL }, updateConfirmation: true });

  cancelUpdate = () => this.set({ updateConfirmation: false });

  async installUpdate(): Promise<void> {
    const version = this.state.update?.latest_version ?? '';
    this.set({ updateConfirmation: false, updateApplying: true });
    const reply = await this.api.applyUpdate(version);
    this.set({ updateApplying: false });
    if (reply.kind === 'failed') {
      this.set({ updateApplyError: reply.error });
    } else if (reply.kind === 'unreadable') {
      this.set({ updateApplyError: reply.body });
    } else if (reply.value.success) {
      this.set({ install: { state: 'installing', version, reboot_required: false } });
    } else {
      this.set({ updateApplyError: reply.value.error || UNKNOWN_ERROR });
    }
  }
}
