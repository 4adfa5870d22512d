import { createHash } from 'node:crypto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { certificateFingerprint, pemToDer } from '../../src/fingerprint';
import { sha256 } from '../../src/sha256';

const der = Uint8Array.from({ length: 300 }, (_, i) => (i * 7) % 256);
const pem = `-----BEGIN CERTIFICATE-----\n${Buffer.from(der)
  .toString('base64')
  .replace(/(.{64})/g, '$1\n')}\n-----END CERTIFICATE-----\n`;
const expected = createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g)!.join(':');

describe('certificate fingerprint', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('is the SHA-256 of the DER bytes, upper-case hex joined by colons', async () => {
    expect(await certificateFingerprint(pem)).toBe(expected);
  });

  it('is computed by the script version where crypto.subtle is missing', async () => {
    vi.stubGlobal('crypto', {});
    expect(await certificateFingerprint(pem)).toBe(expected);
  });

  it.each([0, 55, 56, 63, 64, 65, 1000])('script SHA-256 matches for %d bytes', (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 31 + 5) % 256);
    expect(Buffer.from(sha256(bytes)).toString('hex')).toBe(createHash('sha256').update(bytes).digest('hex'));
  });

  it.each(['', 'not a certificate', '-----BEGIN CERTIFICATE-----\n@@@\n-----END CERTIFICATE-----'])(
    'has no fingerprint for %j',
    async (text) => {
      expect(pemToDer(text)).toBeUndefined();
      expect(await certificateFingerprint(text)).toBeUndefined();
    },
  );
});
