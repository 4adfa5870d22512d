#pragma once
// `init`: registers this end with the Authorization Manager and keeps what it is given
// in the registration store.
#include <optional>
#include <string>

#include "agent/am/network_timeouts.h"
#include "common/error.h"

namespace bm::agent {

struct RegisterRequest {
  std::string auth_manager_endpoint;
  std::string end_name;
  std::string protection_code;
  std::optional<std::string> accepted_server_cert_pem;
};

// Succeeds when the end is registered now or was already. When the Authorization
// Manager's certificate needs the user's approval, prints the approval line as the
// only standard-output line and ends the process with exit code 2.
Result<void> register_end(const RegisterRequest& request, NetworkTimeouts timeouts = {});

}  // namespace bm::agent
