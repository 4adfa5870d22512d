#pragma once
// How long a channel instance may take to come up, from the moment its session was
// created: waiting for the data stream, connecting the inner session and the first
// packet together. Set-up waits end then, and the reaper removes what is still not up.
#include <chrono>

namespace bm::agent {

inline constexpr std::chrono::milliseconds kChannelSetupDeadline{5000};

}  // namespace bm::agent
