#pragma once
// What a peer's certificate says that the peer checks look at, read with the TLS library
// that checked it.
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bm::quic {

struct CertificateFacts {
  // The DNS names of its subject alternative names, in order.
  std::vector<std::string> dns_names;
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};

// None when der is no certificate. Every new connection's checks look at one of the few
// certificates of the peers it talks to, and reading one costs tens of microseconds: each
// distinct certificate is read once and kept.
std::shared_ptr<const CertificateFacts> certificate_facts(std::span<const std::uint8_t> der);

// The certificate's DNS names; none when it cannot be read or has no such names.
std::vector<std::string> certificate_dns_names(std::span<const std::uint8_t> der);

}  // namespace bm::quic
