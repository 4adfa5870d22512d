/*
 * Checks UUID text and PEM certificates and keys, and returns the first problem found as an error
 * text. check_issued_pair builds on first_certificate and adds its own context to the message,
 * while check_ca_certificates reads the whole text and keeps nothing.
 */
#include "agent/am/issued_credentials.h"

#include <cctype>

namespace bm::agent {

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 127 can be.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

Result<X509Ptr> first_certificate(std::string_view pem) {
  auto certificates = read_pem_certificates(pem);
  if (!certificates) return std::unexpected(certificates.error());
  if (certificates->empty()) return fail("no certificate");
  return std::move(certificates->front());
}

Result<X509Ptr> check_issued_pair(std::string_view cert_pem, std::string_view key_pem) {
  // The key is compared with the first certificate of the text, so the end's own certificate has
  // to come first.
  auto cert = first_certificate(cert_pem);
  if (!cert) return fail("the new certificate is unreadable: " + cert.error().message);
  auto key = read_pem_private_key(key_pem);
  if (!key) return fail("the new private key is unreadable: " + key.error().message);
  if (!private_key_matches(**cert, **key)) return fail("the new private key does not belong to the new certificate");
  return cert;
}

Result<void> check_ca_certificates(std::string_view pem) {
  auto certificates = read_pem_certificates(pem);
  if (!certificates) return fail("the CA certificates are unreadable: " + certificates.error().message);
  if (certificates->empty()) return fail("the CA certificates are unreadable: no certificate");
  return {};
}

}  // namespace bm::agent
