import { describe, expect, it } from 'vitest';
import {
  readInit,
  readInstallStatus,
  readRegistration,
  readStatus,
  readTargetNetworks,
  readUpdateApply,
  readUpdateStatus,
} from '../../src/replies';

const status = (over: Record<string, unknown> = {}) =>
  JSON.stringify({
    registration: { registered: true, end_uuid: 'u-1', auth_manager_endpoint: null },
    edge: { connected: false },
    sessions: { count: 3, total_bytes_sent: 1024, total_bytes_received: 0 },
    ...over,
  });

describe('status reader', () => {
  it.each([
    ['a full document', status({ reachable_ends: [{ end_uuid: 'e', end_name: 'n' }] }), true],
    ['reachable_ends missing (defaults to none)', status(), true],
    ['the server error object', '{"error":"No such file or directory (os error 2)"}', false],
    ['count above 32 bits', status({ sessions: { count: 4294967296, total_bytes_sent: 0, total_bytes_received: 0 } }), false],
    ['count at the 32-bit limit', status({ sessions: { count: 4294967295, total_bytes_sent: 0, total_bytes_received: 0 } }), true],
    ['negative byte total', status({ sessions: { count: 0, total_bytes_sent: -1, total_bytes_received: 0 } }), false],
    ['edge without connected', status({ edge: { endpoint: 'x' } }), false],
    ['an end without uuid', status({ reachable_ends: [{ end_name: 'n' }] }), false],
    ['not JSON', 'agent said hello', false],
  ])('%s', (_, body, readable) => {
    expect(readStatus(body) !== undefined).toBe(readable);
  });

  it('gives absent values as none and an end without a name an empty name', () => {
    const got = readStatus(status({ reachable_ends: [{ end_uuid: 'e' }] }));
    expect(got?.registration.auth_manager_endpoint).toBeUndefined();
    expect(got?.reachable_ends).toEqual([{ end_uuid: 'e', end_name: '' }]);
  });
});

describe('other readers', () => {
  it('reads the registration with null fields as none', () => {
    expect(readRegistration('{"registered":false,"end_uuid":null,"end_name":null}')).toEqual({ registered: false });
    expect(readRegistration('{"end_uuid":"x"}')).toBeUndefined();
  });

  it('reads an update status with its nested install status and defaults', () => {
    const got = readUpdateStatus(
      '{"current_version":"1.2.2","latest_version":"1.3.0","update_available":true,"security":true,' +
        '"notes_url":null,"package_size":123,"error":null,"install":{"state":"failed","error":"bad digest"}}',
    );
    expect(got).toMatchObject({ latest_version: '1.3.0', security: true, package_size: 123 });
    expect(got?.install).toEqual({ state: 'failed', error: 'bad digest', reboot_required: false });
    expect(readUpdateStatus('{"current_version":"1.2.2","update_available":true}')).toBeUndefined();
    expect(readInstallStatus('{}')).toEqual({ state: '', reboot_required: false });
  });

  it('reads init replies with every field defaulted', () => {
    expect(readInit('{}')).toEqual({ success: false, cert_approval_required: false, message: '', error: '' });
    const cert = readInit('{"cert_approval_required":true,"cert_info":{"common_name":"am","san":["a","b"]}}');
    expect(cert?.cert_info).toEqual({
      issuer: '',
      common_name: 'am',
      valid_from: '',
      valid_to: '',
      hash_algorithm: '',
      pem: '',
      san: ['a', 'b'],
    });
    expect(readInit('{"success":"yes"}')).toBeUndefined();
  });

  it('reads the update apply reply', () => {
    expect(readUpdateApply('{"success":false}')).toEqual({ success: false });
    expect(readUpdateApply('Json deserialize error: missing field `version`')).toBeUndefined();
  });

  it.each([
    ['{"target_networks":["10.0.0.0/8",5,"10.1.0.0/16"]}', ['10.0.0.0/8', '10.1.0.0/16']],
    ['{"target_networks":[]}', undefined],
    ['{"target_networks":"10.0.0.0/8"}', undefined],
    ['{"target_networks":[1,2]}', undefined],
    ['{}', undefined],
    ['not json', undefined],
  ])('config reply %s gives rows %j', (body, want) => {
    expect(readTargetNetworks(body)).toEqual(want);
  });
});
