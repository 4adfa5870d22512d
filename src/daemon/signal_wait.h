#pragma once
// Completes on SIGTERM or SIGINT (cancellable); registration failure ends the process.
#include <asio/awaitable.hpp>

namespace bm::daemon {

asio::awaitable<void> wait_for_shutdown();

}  // namespace bm::daemon
