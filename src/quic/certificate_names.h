#pragma once
// Names a peer's certificate carries, read with the TLS library that checked it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bm::quic {

// The DNS names of the certificate's subject alternative names, in order; none when the
// certificate cannot be read or has no such names. Peer checks run this on every new
// connection: the TLS library reads a certificate several times faster than OpenSSL.
std::vector<std::string> certificate_dns_names(std::span<const std::uint8_t> der);

}  // namespace bm::quic
