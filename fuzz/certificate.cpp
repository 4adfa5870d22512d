// A certificate in DER: a server certificate as the certificate probe receives it and
// describes it for the user, and a peer certificate whose names a peer check reads.
#include "agent/am/cert_info.h"
#include "common/x509.h"
#include "fuzz_input.h"
#include "quic/certificate_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto der = bm::fuzz::bytes(data, size);
  if (auto info = bm::agent::parse_cert_info_json(der, bm::der_to_pem(der))) bm::agent::cert_info_text(*info);
  bm::quic::certificate_dns_names(der);
  if (auto cert = bm::parse_der_certificate(der)) bm::certificate_not_after(**cert);
  bm::openssl_error_text();
  return 0;
}
