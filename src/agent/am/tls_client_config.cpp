/*
 * Builds what a TLS client presents and which server certificate it accepts. The pin is a digest
 * of the accepted DER; the optional identity is parsed, checked and written out again as PEM
 * before it enters the config.
 */
#include "agent/am/tls_client_config.h"

#include <openssl/x509.h>

namespace bm::agent {

Result<ClientIdentity> load_client_identity(std::string_view cert_pem, std::string_view key_pem) {
  auto chain = read_pem_certificates(cert_pem);
  if (!chain) return std::unexpected(chain.error());
  if (chain->empty()) return fail("No certificate found in the certificate text");
  auto key = read_pem_private_key(key_pem);
  if (!key) return std::unexpected(key.error());
  // Only the first certificate is matched with the key, so the client's own certificate must
  // precede its intermediates.
  if (X509_check_private_key(chain->front().get(), key->get()) != 1)
    return fail(openssl_error_text("the private key does not match the certificate"));
  ClientIdentity identity;
  for (const auto& cert : *chain) identity.chain_pem += certificate_pem(*cert);
  identity.key_pem = private_key_pem(**key);
  return identity;
}

Result<TlsClientConfig> build_tls_config_with_accepted_cert(std::span<const std::uint8_t> accepted_der,
                                                            std::optional<std::string_view> cert_pem,
                                                            std::optional<std::string_view> key_pem) {
  TlsClientConfig config;
  config.verifier = std::make_shared<AcceptedCertVerifier>(sha256(accepted_der));
  // With just one of the two texts the config has no identity, and this is not an error.
  if (!cert_pem || !key_pem) return config;
  auto identity = load_client_identity(*cert_pem, *key_pem);
  if (!identity) return std::unexpected(identity.error());
  config.identity = std::move(*identity);
  return config;
}

}  // namespace bm::agent
