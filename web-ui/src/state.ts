// All state of the page in one object; the view is a function of it.

import type {
  CertInfo,
  DaemonStatus,
  InstallStatus,
  RegistrationInfo,
  StatusInfo,
  UpdateStatus,
  VersionInfo,
} from './replies';

export interface AppState {
  language: string;
  eulaText: string;
  eulaAccepted: boolean;
  eulaLoaded: boolean;
  /** Why the licence agreement could not be loaded; the page offers a retry. */
  eulaError?: string;
  declineConfirmation: boolean;
  endNameInput: string;
  endpointInput: string;
  protectionCodeInput: string;
  registrationMessage: string;
  registrationCompleteDialog: boolean;
  certificateDialog: boolean;
  pendingCertificate?: CertInfo;
  registration: RegistrationInfo;
  status?: StatusInfo;
  /** The service manager's view of the daemon job; none while it has not answered. */
  daemon?: DaemonStatus;
  version?: VersionInfo;
  update?: UpdateStatus;
  /** The update check has not answered yet; it may take as long as the update host. */
  updateChecking: boolean;
  updateConfirmation: boolean;
  updateApplying: boolean;
  updateApplyError?: string;
  install: InstallStatus;
  targetNetworks: string[];
  /** Outcome of the last Save, shown in the current language. */
  configResult?: { saved: true } | { error: string };
}

export const INITIAL_INSTALL: InstallStatus = { state: '', reboot_required: false };
export const DEFAULT_TARGET_NETWORKS = ['172.21.0.0/16'];

export function initialState(language: string): AppState {
  return {
    language,
    eulaText: '',
    eulaAccepted: false,
    eulaLoaded: false,
    declineConfirmation: false,
    endNameInput: '',
    endpointInput: '',
    protectionCodeInput: '',
    registrationMessage: '',
    registrationCompleteDialog: false,
    certificateDialog: false,
    registration: { registered: false },
    updateChecking: true,
    updateConfirmation: false,
    updateApplying: false,
    install: { ...INITIAL_INSTALL },
    targetNetworks: [...DEFAULT_TARGET_NETWORKS],
  };
}

export const isInstalling = (s: AppState) => s.install.state === 'installing';

/**
 * The daemon counts as running when the agent it runs answers with a status, whatever the
 * service manager says, or when the service manager reports the daemon's process up.
 */
export const isDaemonRunning = (s: AppState) => s.status !== undefined || s.daemon?.state === 'running';

/** The registration error shown in the registration card, if any. */
export const registrationError = (s: AppState) =>
  s.registrationMessage.startsWith('Error') ? s.registrationMessage : undefined;

type Listener = (state: AppState) => void;

export class Store {
  private listeners = new Set<Listener>();

  constructor(private current: AppState) {}

  get state(): AppState {
    return this.current;
  }

  update(change: Partial<AppState> | ((s: AppState) => Partial<AppState>)): void {
    const patch = typeof change === 'function' ? change(this.current) : change;
    this.current = { ...this.current, ...patch };
    for (const listener of this.listeners) listener(this.current);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}
