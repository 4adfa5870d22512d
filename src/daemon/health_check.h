#pragma once
// Waits until the agent's status socket accepts a connection.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "daemon/supervisor_clock.h"

namespace bm::daemon {

// One connection attempt: success when the socket accepts.
using HealthProbe = std::function<Result<void>(std::string_view socket_path)>;

inline constexpr std::chrono::milliseconds kHealthRetry{500};

// Tries every kHealthRetry; "Timeout waiting for IPC socket PATH after 30s" once more
// than the limit has passed.
asio::awaitable<Result<void>> wait_for_ipc(SupervisorClock& clock, const HealthProbe& probe,
                                           std::string socket_path, std::chrono::seconds limit);

}  // namespace bm::daemon
