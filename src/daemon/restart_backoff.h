#pragma once
// When the supervisor restarts the agent: 1, 2, 4, 8 and then 16 s, with the count
// forgotten once the agent has run for kStableRunning after a restart.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace bm::daemon {

inline constexpr std::chrono::seconds kStableRunning{300};
inline constexpr std::chrono::seconds kMonitorPoll{2};

inline std::chrono::seconds restart_delay(std::uint32_t restart_count) {
  return std::chrono::seconds(std::int64_t{1} << std::min<std::uint32_t>(restart_count, 4));
}

inline bool restart_count_expired(std::optional<std::chrono::steady_clock::time_point> last_restart,
                                  std::chrono::steady_clock::time_point now) {
  return last_restart && now - *last_restart > kStableRunning;
}

}  // namespace bm::daemon
