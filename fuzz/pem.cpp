// PEM texts: certificates and keys from the home directory, the registration reply and
// the user's --accept-server-cert.
#include "common/pem.h"
#include "common/x509.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pem = bm::fuzz::text(data, size);
  bm::pem_to_der(pem);
  bm::load_certificates(pem);
  bm::load_private_key(pem);
  bm::read_pem_certificates(pem);
  bm::read_pem_private_key(pem);
  bm::openssl_error_text();  // leaves this thread's error queue empty for the next input
  return 0;
}
