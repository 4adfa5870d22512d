#pragma once
// What a TLS client of the Authorization Manager presents and trusts.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/am/server_cert_verifier.h"
#include "common/error.h"

namespace bm::agent {

// A client certificate chain and its key, re-encoded as canonical PEM after they
// were read, so the TLS layer is handed exactly what was checked here.
struct ClientIdentity {
  std::string chain_pem;
  std::string key_pem;
};

struct TlsClientConfig {
  // Absent: the system trust store with the host-name check.
  std::shared_ptr<const ServerCertVerifier> verifier;
  std::optional<ClientIdentity> identity;
};

// Every certificate of `cert_pem` in order and the first PEM item of `key_pem` as key.
Result<ClientIdentity> load_client_identity(std::string_view cert_pem, std::string_view key_pem);

// Pins the certificate whose DER is given; presents the identity when both texts are
// given.
Result<TlsClientConfig> build_tls_config_with_accepted_cert(std::span<const std::uint8_t> accepted_der,
                                                            std::optional<std::string_view> cert_pem,
                                                            std::optional<std::string_view> key_pem);

}  // namespace bm::agent
