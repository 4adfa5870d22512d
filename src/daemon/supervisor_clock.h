#pragma once
// The supervisor's time: what the monitor loop, the health wait and the removal watch
// read and sleep on, so that tests can run minutes of back-off in an instant.
#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::daemon {

class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Cancellable.
  virtual asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) = 0;
};

class SteadyClock final : public SupervisorClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace bm::daemon
