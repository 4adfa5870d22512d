#pragma once
// Runs an awaitable operation with a time limit. Header-only; users link bm_asio.
#include <chrono>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "common/stop_signal.h"

namespace bm {

// The operation's result, or none when the limit was reached first (the operation was
// cancelled then).
template <class T>
asio::awaitable<std::optional<StopSignal::Value<T>>> within(std::chrono::steady_clock::duration limit,
                                                              asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  StopSignal deadline(executor);
  asio::steady_timer timer(executor, limit);
  timer.async_wait([deadline](const std::error_code& error) mutable {
    if (!error) deadline.stop();
  });
  auto result = co_await deadline.until_stopped(std::move(op));
  timer.cancel();
  co_return result;
}

}  // namespace bm
