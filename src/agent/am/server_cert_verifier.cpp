/*
 * Lets a verifier object decide on the server's certificate in place of OpenSSL's chain check.
 * During the handshake OpenSSL calls the callback, which passes on the leaf, turns the verdict
 * into OpenSSL's 1 or 0, and leaves the refusal text in the binding.
 */
#include "agent/am/server_cert_verifier.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace bm::agent {
namespace {

int verify_with_binding(X509_STORE_CTX* store, void* arg) {
  auto* binding = static_cast<VerifierBinding*>(arg);
  const X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    binding->refusal = "Server did not present any certificates";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  auto verdict = binding->verifier->verify_server_cert(*leaf);
  if (!verdict) {
    binding->refusal = verdict.error().message;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // The callback stands in for the whole check, so it also sets the result that
  // SSL_get_verify_result reports.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

Result<void> AcceptedCertVerifier::verify_server_cert(const X509& end_entity) const {
  // Compares the whole encoding: a renewed certificate is refused even when its key is unchanged.
  if (sha256(certificate_der(end_entity)) != accepted_fingerprint_)
    return fail("Server certificate does not match accepted certificate");
  return {};
}

std::string AcceptedCertVerifier::debug_text() const {
  return fmt::format("AcceptedCertVerifier {{ accepted_fingerprint: [{}] }}",
                     fmt::join(accepted_fingerprint_, ", "));
}

void install_server_cert_verifier(SSL_CTX* ctx, VerifierBinding* binding) {
  // Without SSL_VERIFY_PEER a client's handshake would go on even after the callback returned 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_with_binding, binding);
}

}  // namespace bm::agent
