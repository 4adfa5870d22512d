// The SHA-256 fingerprint of a PEM certificate, as the user compares it out of band:
// upper-case hex bytes joined by colons.

import { sha256 } from './sha256';

/** The DER bytes of the first certificate in a PEM text, or undefined. */
export function pemToDer(pem: string): Uint8Array | undefined {
  const match = /-----BEGIN CERTIFICATE-----([\s\S]*?)-----END CERTIFICATE-----/.exec(pem);
  if (!match) return undefined;
  const base64 = match[1].replace(/\s+/g, '');
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(base64) || base64.length % 4 !== 0 || base64.length === 0) return undefined;
  const binary = atob(base64);
  return Uint8Array.from(binary, (c) => c.charCodeAt(0));
}

async function digest(bytes: Uint8Array): Promise<Uint8Array> {
  const subtle = globalThis.crypto?.subtle;
  if (subtle) {
    try {
      return new Uint8Array(await subtle.digest('SHA-256', bytes as BufferSource));
    } catch {
      // Fall through to the script version.
    }
  }
  return sha256(bytes);
}

export async function certificateFingerprint(pem: string): Promise<string | undefined> {
  const der = pemToDer(pem);
  if (!der) return undefined;
  const hash = await digest(der);
  return Array.from(hash, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(':');
}
