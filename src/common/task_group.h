#pragma once
// The tasks of one scope (for example an edge session), so that the scope can
// wait until every task it started has ended before it releases what they use.
// Copies share the group. Header-only; users link bm_asio.
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace bm {

class TaskGroup {
 public:
  explicit TaskGroup(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

  // Starts task on executor as a member of the group. Like a detached task, an
  // exception ends the task alone.
  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) const {
    state_->running.fetch_add(1);
    asio::co_spawn(executor, std::move(task), [state = state_](const std::exception_ptr&) {
      if (state->running.fetch_sub(1) == 1) state->ended.try_send(std::error_code{}, true);
    });
  }

  std::size_t running() const { return state_->running.load(); }

  // Completes once no task of the group is running.
  asio::awaitable<void> wait_all() const {
    auto state = state_;
    // A wake-up may be left from an earlier moment the group was empty: look
    // again.
    while (state->running.load() > 0) {
      co_await state->ended.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : ended(executor, 1) {}
    std::atomic<std::size_t> running{0};
    asio::experimental::concurrent_channel<void(std::error_code, bool)> ended;  // the value is unused
  };
  std::shared_ptr<State> state_;
};

}  // namespace bm
