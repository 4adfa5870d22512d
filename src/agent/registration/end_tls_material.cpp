/*
 * Gathers certificate, private key and CA texts into one value, checking both certificates first
 * so that an incomplete store fails before any key is decrypted.
 */
#include "agent/registration/end_tls_material.h"

namespace bm::agent {

Result<EndTlsMaterial> end_tls_material(const EndRegistrationManager& store) {
  if (!store.end_cert_pem) return fail("the registration store holds no end certificate");
  if (!store.ca_cert_pem) return fail("the registration store holds no CA certificates");
  auto key = store.get_private_key();
  if (!key) return fail("the registration store holds no usable private key");
  return EndTlsMaterial{*store.end_cert_pem, std::move(*key), *store.ca_cert_pem};
}

}  // namespace bm::agent
