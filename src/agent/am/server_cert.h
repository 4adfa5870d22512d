#pragma once
// Whether the Authorization Manager's certificate is trusted, pinned, or must be shown
// to the user for approval before registering.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/am/network_timeouts.h"
#include "common/error.h"
#include "common/x509.h"

namespace bm::agent {

struct ProbeTrusted {};
struct ProbePin {
  std::string pem;  // made from the certificate the server presented
};
struct ProbeApprovalRequired {
  nlohmann::json cert_info;
  // "CERT_APPROVAL_REQUIRED:" and the compact CertInfo, ending in a line feed; `init`
  // prints it as its only standard-output line and exits with code 2.
  std::string line() const;
};
using ProbeOutcome = std::variant<ProbeTrusted, ProbePin, ProbeApprovalRequired>;

// Each network step is bounded by the connect time-out, and the whole of each call (and
// of the probe, its two connections together) by the total time-out.

// A TLS handshake against the system trust store (the platform's roots) with
// the host-name check; every failure is no. Nothing is sent.
bool is_system_trusted(std::string_view endpoint, NetworkTimeouts timeouts = {});

// The DER of the end-entity certificate the server presents, read through a handshake
// that accepts any certificate; nothing is sent.
Result<Bytes> fetch_server_certificate(std::string_view endpoint, NetworkTimeouts timeouts = {});

// System trust first; else the server's certificate compared with the one accepted
// earlier (a changed certificate is warned about on standard error); else approval.
Result<ProbeOutcome> probe_and_verify_server_cert(std::string_view endpoint,
                                                  const std::optional<std::string>& accepted_pem,
                                                  NetworkTimeouts timeouts = {});

}  // namespace bm::agent
