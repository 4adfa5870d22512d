#pragma once
// End certificates made by a test and signed by the development Authorization Manager's
// CA, so the server takes them for the end they name.
#include <chrono>
#include <stdexcept>
#include <string>

#include "agent/am/support/dev_auth_manager_process.h"
#include "common/x509.h"
#include "dev_pki.h"

namespace bm::agent::testing {

struct EndPair {
  std::string cert_pem;
  std::string key_pem;
};

inline EndPair issue_end_certificate(const DevAuthManagerState& state, const std::string& end_uuid,
                                     std::chrono::system_clock::time_point not_after) {
  auto ca_certs = read_pem_certificates(state.file("ca-cert.pem"));
  auto ca_key = read_pem_private_key(state.file("ca-key.pem"));
  if (!ca_certs || ca_certs->empty() || !ca_key) throw std::runtime_error("cannot read the development CA");
  dev::CertificateSpec spec;
  spec.subject = {{"CN", end_uuid}};
  spec.subject_alt_names = "DNS:" + end_uuid;
  spec.not_before = not_after - std::chrono::days(400);
  spec.not_after = not_after;
  spec.client_auth = true;
  spec.server_auth = true;
  PkeyPtr key = dev::generate_ec_key();
  auto cert = dev::issue_certificate(spec, *key, dev::Issuer{*ca_certs->front(), **ca_key});
  if (!cert) throw std::runtime_error(cert.error().message);
  return {certificate_pem(**cert), private_key_pem(*key)};
}

}  // namespace bm::agent::testing
