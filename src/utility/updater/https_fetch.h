#pragma once
// One HTTPS GET for the updater, its body handed over piece by piece: HTTPS only, no
// redirects followed, the system's trust store (or the build's own CA file) and proxy
// settings, a connect limit, and limits on the whole exchange or on a pause in the data.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bm::utility {

struct HttpsClientSettings {
  std::string user_agent;
  std::optional<std::string> ca_file;  // nullopt: the system's trust store
  std::chrono::milliseconds connect_limit{std::chrono::seconds(15)};
};

struct FetchLimits {
  std::optional<std::chrono::milliseconds> whole;  // the exchange from start to end of body
  std::optional<std::chrono::milliseconds> pause;  // any wait for the next piece, the first included
};

struct FetchOutcome {
  enum class End {
    complete,        // 2xx and the whole body was taken
    refused_status,  // not 2xx: `status` holds it
    timed_out,       // the whole-exchange limit passed
    stalled,         // no data for the pause limit
    sink_stopped,    // the sink returned false
    failed,          // the client could not be built, or the transfer failed: `error`
  };
  End end = End::failed;
  long status = 0;
  std::string error;
  bool head_received = false;  // a 2xx status line and headers arrived
  bool client_failed = false;  // the client itself could not be set up
};

// sink receives every piece of a 2xx body in order; returning false ends the transfer.
FetchOutcome https_get(const HttpsClientSettings& settings, const std::string& url, const FetchLimits& limits,
                       const std::function<bool(std::string_view)>& sink);

}  // namespace bm::utility
