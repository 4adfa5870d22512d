#pragma once
// The HTTPS server of the development Authorization Manager: the agent's REST requests
// over mutual TLS, with a request log and switchable failure modes.
#include <chrono>
#include <optional>
#include <string>

#include "am_state.h"
#include "common/error.h"

namespace bm::dev {

// Applied to every request whose path starts with `path_prefix` (all when empty):
// first the stall, then, when a status or a body is set, that reply instead of the
// real one.
struct FailureMode {
  std::string path_prefix;
  std::chrono::seconds stall{0};
  std::optional<int> status;
  std::optional<std::string> body;
};

inline constexpr std::chrono::seconds kLongestStall{300};

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  bool self_signed = false;  // present the self-signed server certificate
  std::optional<std::string> protection_code;
  FailureMode failure;
};

// Serves until the process is ended. Prints "Listening on https://{host}:{port}" on
// standard output once it accepts connections.
Result<void> serve(const StateDirectory& state, const ServeOptions& options);

}  // namespace bm::dev
