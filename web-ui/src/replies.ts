// Typed readers of the local API's reply bodies. Each reader takes the body text and
// gives the value, or undefined when the body is not readable as a whole: a required key
// is missing, or a key holds a value of the wrong type. Keys not listed are ignored.

export interface EulaResponse {
  text: string;
  accepted: boolean;
}

export interface VersionInfo {
  utility_version: string;
  os: string;
  arch: string;
}

export interface InstallStatus {
  state: string;
  version?: string;
  error?: string;
  reboot_required: boolean;
}

export interface UpdateStatus {
  current_version: string;
  latest_version?: string;
  update_available: boolean;
  security: boolean;
  notes_url?: string;
  package_size?: number;
  error?: string;
  install?: InstallStatus;
}

export interface UpdateApplyResponse {
  success: boolean;
  error?: string;
}

export interface RegistrationInfo {
  registered: boolean;
  end_uuid?: string;
  end_name?: string;
  auth_manager_endpoint?: string;
  cert_valid_from?: string;
  cert_valid_to?: string;
}

export interface StatusInfo {
  registration: { registered: boolean; end_uuid?: string; auth_manager_endpoint?: string };
  edge: { connected: boolean; endpoint?: string };
  sessions: { count: number; total_bytes_sent: number; total_bytes_received: number };
  reachable_ends: ReachableEnd[];
}

export interface ReachableEnd {
  end_uuid: string;
  end_name: string;
}

export interface CertInfo {
  issuer: string;
  common_name: string;
  valid_from: string;
  valid_to: string;
  hash_algorithm: string;
  pem: string;
  san: string[];
}

export interface InitResponse {
  success: boolean;
  cert_approval_required: boolean;
  message: string;
  error: string;
  cert_info?: CertInfo;
}

export interface DaemonStatus {
  state: string;
  detail: string;
}

const U32_MAX = 4294967295;
const U64_LIMIT = 18446744073709551616;

// A field reader returns its value, or Bad when the key makes the object unreadable.
const Bad = Symbol('unreadable');
type Field<T> = T | typeof Bad;
type Obj = Record<string, unknown>;

function asObject(value: unknown): Obj | undefined {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
    ? (value as Obj)
    : undefined;
}

function required<T>(o: Obj, key: string, check: (v: unknown) => v is T): Field<T> {
  return key in o && check(o[key]) ? (o[key] as T) : Bad;
}

function optional<T>(o: Obj, key: string, check: (v: unknown) => v is T): Field<T | undefined> {
  const v = o[key];
  if (v === undefined || v === null) return undefined;
  return check(v) ? v : Bad;
}

function withDefault<T>(o: Obj, key: string, check: (v: unknown) => v is T, fallback: T): Field<T> {
  if (!(key in o)) return fallback;
  return check(o[key]) ? (o[key] as T) : Bad;
}

const isString = (v: unknown): v is string => typeof v === 'string';
const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const isU32 = (v: unknown): v is number =>
  typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= U32_MAX;
const isU64 = (v: unknown): v is number =>
  typeof v === 'number' && Number.isInteger(v) && v >= 0 && v < U64_LIMIT;
const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isString);

/** Builds the record, or gives undefined when any field is Bad. */
function record<T>(fields: { [K in keyof T]: Field<T[K]> }): T | undefined {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(fields)) {
    if (v === Bad) return undefined;
    if (v !== undefined) out[k] = v;
  }
  return out as T;
}

function nested<T>(read: (o: Obj) => T | undefined) {
  return (v: unknown): v is T => {
    const o = asObject(v);
    return o !== undefined && read(o) !== undefined;
  };
}

export function parseJson(body: string): unknown {
  try {
    return JSON.parse(body);
  } catch {
    return undefined;
  }
}

function reader<T>(read: (o: Obj) => T | undefined) {
  return (body: string): T | undefined => {
    const o = asObject(parseJson(body));
    return o === undefined ? undefined : read(o);
  };
}

const eula = (o: Obj) =>
  record<EulaResponse>({ text: required(o, 'text', isString), accepted: required(o, 'accepted', isBool) });

const version = (o: Obj) =>
  record<VersionInfo>({
    utility_version: required(o, 'utility_version', isString),
    os: required(o, 'os', isString),
    arch: required(o, 'arch', isString),
  });

const install = (o: Obj) =>
  record<InstallStatus>({
    state: withDefault(o, 'state', isString, ''),
    version: optional(o, 'version', isString),
    error: optional(o, 'error', isString),
    reboot_required: withDefault(o, 'reboot_required', isBool, false),
  });
const isInstall = nested(install);

const update = (o: Obj) => {
  const got = record<UpdateStatus>({
    current_version: required(o, 'current_version', isString),
    latest_version: optional(o, 'latest_version', isString),
    update_available: required(o, 'update_available', isBool),
    security: required(o, 'security', isBool),
    notes_url: optional(o, 'notes_url', isString),
    package_size: optional(o, 'package_size', isU64),
    error: optional(o, 'error', isString),
    install: optional(o, 'install', isInstall),
  });
  if (got?.install) got.install = install(got.install as unknown as Obj);
  return got;
};

const applyResponse = (o: Obj) =>
  record<UpdateApplyResponse>({ success: required(o, 'success', isBool), error: optional(o, 'error', isString) });

const registration = (o: Obj) =>
  record<RegistrationInfo>({
    registered: required(o, 'registered', isBool),
    end_uuid: optional(o, 'end_uuid', isString),
    end_name: optional(o, 'end_name', isString),
    auth_manager_endpoint: optional(o, 'auth_manager_endpoint', isString),
    cert_valid_from: optional(o, 'cert_valid_from', isString),
    cert_valid_to: optional(o, 'cert_valid_to', isString),
  });

const liveRegistration = (o: Obj) =>
  record<StatusInfo['registration']>({
    registered: required(o, 'registered', isBool),
    end_uuid: optional(o, 'end_uuid', isString),
    auth_manager_endpoint: optional(o, 'auth_manager_endpoint', isString),
  });

const edge = (o: Obj) =>
  record<StatusInfo['edge']>({ connected: required(o, 'connected', isBool), endpoint: optional(o, 'endpoint', isString) });

const sessions = (o: Obj) =>
  record<StatusInfo['sessions']>({
    count: required(o, 'count', isU32),
    total_bytes_sent: required(o, 'total_bytes_sent', isU64),
    total_bytes_received: required(o, 'total_bytes_received', isU64),
  });

const reachableEnd = (o: Obj) =>
  record<ReachableEnd>({ end_uuid: required(o, 'end_uuid', isString), end_name: withDefault(o, 'end_name', isString, '') });

function list<T>(read: (o: Obj) => T | undefined) {
  return (v: unknown): v is T[] => Array.isArray(v) && v.every(nested(read));
}

const status = (o: Obj): StatusInfo | undefined => {
  const parts = {
    registration: asObject(o.registration),
    edge: asObject(o.edge),
    sessions: asObject(o.sessions),
  };
  if (!parts.registration || !parts.edge || !parts.sessions) return undefined;
  const ends = withDefault(o, 'reachable_ends', list(reachableEnd), []);
  if (ends === Bad) return undefined;
  const got = {
    registration: liveRegistration(parts.registration),
    edge: edge(parts.edge),
    sessions: sessions(parts.sessions),
    reachable_ends: ends.map((e) => reachableEnd(e as unknown as Obj) as ReachableEnd),
  };
  return got.registration && got.edge && got.sessions ? (got as StatusInfo) : undefined;
};

const cert = (o: Obj) =>
  record<CertInfo>({
    issuer: withDefault(o, 'issuer', isString, ''),
    common_name: withDefault(o, 'common_name', isString, ''),
    valid_from: withDefault(o, 'valid_from', isString, ''),
    valid_to: withDefault(o, 'valid_to', isString, ''),
    hash_algorithm: withDefault(o, 'hash_algorithm', isString, ''),
    pem: withDefault(o, 'pem', isString, ''),
    san: withDefault(o, 'san', isStringList, []),
  });

const init = (o: Obj) => {
  const got = record<InitResponse>({
    success: withDefault(o, 'success', isBool, false),
    cert_approval_required: withDefault(o, 'cert_approval_required', isBool, false),
    message: withDefault(o, 'message', isString, ''),
    error: withDefault(o, 'error', isString, ''),
    cert_info: optional(o, 'cert_info', nested(cert)),
  });
  if (got?.cert_info) got.cert_info = cert(got.cert_info as unknown as Obj);
  return got;
};

const daemon = (o: Obj) =>
  record<DaemonStatus>({ state: required(o, 'state', isString), detail: withDefault(o, 'detail', isString, '') });

export const readEula = reader(eula);
export const readVersion = reader(version);
export const readUpdateStatus = reader(update);
export const readInstallStatus = reader(install);
export const readUpdateApply = reader(applyResponse);
export const readRegistration = reader(registration);
export const readStatus = reader(status);
export const readInit = reader(init);
export const readDaemonStatus = reader(daemon);

/** The texts of "target_networks" in a GET /api/config reply; undefined keeps the rows. */
export function readTargetNetworks(body: string): string[] | undefined {
  const o = asObject(parseJson(body));
  const rows = o?.target_networks;
  if (!Array.isArray(rows)) return undefined;
  const texts = rows.filter(isString);
  return texts.length > 0 ? texts : undefined;
}
