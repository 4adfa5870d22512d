import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { certificateFingerprint } from '../fingerprint';
import type { TextKey } from '../texts';
import { MISSING, type CardProps } from './props';

function useFingerprint(pem: string): string | undefined {
  const [fingerprint, setFingerprint] = useState<string>();
  useEffect(() => {
    let current = true;
    setFingerprint(undefined);
    void certificateFingerprint(pem).then((value) => current && setFingerprint(value ?? MISSING));
    return () => {
      current = false;
    };
  }, [pem]);
  return fingerprint;
}

/** The fingerprint with a break opportunity after each byte's colon and nowhere else. */
function FingerprintBytes({ value }: { value: string }) {
  const bytes = value.match(/[^:]+:?/g) ?? [];
  return (
    <>
      {bytes.map((b, i) => (
        <Fragment key={i}>
          <span class="fingerprint-byte">{b}</span>
          <wbr />
        </Fragment>
      ))}
    </>
  );
}

export function CertificateDialog({ s, t, c }: CardProps) {
  const cert = s.pendingCertificate;
  const fingerprint = useFingerprint(cert?.pem ?? '');
  const rows: Array<[TextKey, string]> = [
    ['certIssuer', cert?.issuer ?? ''],
    ['certCommonName', cert?.common_name ?? ''],
    ['certSan', (cert?.san ?? []).join(', ')],
    ['certValidFrom', cert?.valid_from ?? ''],
    ['certValidTo', cert?.valid_to ?? ''],
    ['certHashAlgorithm', cert?.hash_algorithm ?? ''],
  ];
  return (
    <div class="dialog-overlay certificate-overlay" id="certificate-dialog">
      <div class="utility-card certificate-card">
        <h6 class="fw-semibold mb-2">{t('certTitle')}</h6>
        <p class="text-muted mb-2 small-text">{t('certQuestion')}</p>
        <table class="table table-sm table-borderless mb-2 small-text certificate-table">
          <tbody>
            {rows.map(([key, value]) => (
              <tr key={key}>
                <td>{t(key)}</td>
                <td>{value}</td>
              </tr>
            ))}
            <tr>
              <td>{t('certFingerprint')}</td>
              <td class="fingerprint" id="certificate-fingerprint">
                <FingerprintBytes value={fingerprint ?? ''} />
              </td>
            </tr>
          </tbody>
        </table>
        <p class="text-muted mb-2 small-text">{t('certFingerprintHint')}</p>
        <div class="d-flex justify-content-center gap-2">
          <button
            type="button"
            class="btn btn-success btn-sm"
            onClick={(e) => {
              e.preventDefault();
              void c.acceptCertificate();
            }}
          >
            <i class="bi bi-shield-check me-1" />
            {t('certAccept')}
          </button>
          <button type="button" class="btn btn-danger btn-sm" onClick={c.denyCertificate}>
            <i class="bi bi-shield-x me-1" />
            {t('certDeny')}
          </button>
        </div>
      </div>
    </div>
  );
}
