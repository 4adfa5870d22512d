#pragma once
// Keys and certificates made on the spot: the development Authorization Manager's own
// PKI and the fixture certificates of tests.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/error.h"
#include "common/x509.h"

namespace bm::dev {

PkeyPtr generate_ec_key();  // P-256

struct NameEntry {
  std::string field;  // a short name ("CN", "O") or a dotted OID
  std::string value;
  bool joins_previous = false;  // part of the previous relative name (multi-valued RDN)
};

struct CertificateSpec {
  std::vector<NameEntry> subject;
  // OpenSSL's text form of the extension, e.g. "DNS:localhost,IP:127.0.0.1"; empty for none.
  std::string subject_alt_names;
  std::chrono::system_clock::time_point not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point not_after = std::chrono::system_clock::now() + std::chrono::days(365);
  bool is_ca = false;
  bool server_auth = false;
  bool client_auth = false;
  const EVP_MD* digest = EVP_sha256();
};

struct Issuer {
  const X509& cert;
  EVP_PKEY& key;
};

// Signs the certificate of `subject_key` with the issuer, or self-signed without one.
Result<X509Ptr> issue_certificate(const CertificateSpec& spec, EVP_PKEY& subject_key,
                                  std::optional<Issuer> issuer = std::nullopt);


// Random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

}  // namespace bm::dev
