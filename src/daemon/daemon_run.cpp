/*
 * Turns the first activity to finish into an exit code. The three coroutines are joined with
 * asio's || operator, which cancels the other two and waits for them to end before it yields a
 * variant whose index tells which one won. Supervisor::run() is therefore over before shutdown()
 * starts, and the two never handle the child at the same time.
 */
#include "daemon/daemon_run.h"

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/daemon_log.h"

namespace bm::daemon {
namespace {

// Completes once the application is gone; without a watch, never (until cancelled).
asio::awaitable<void> app_removed(const std::optional<AppRemovalWatch>& watch, SupervisorClock& clock) {
  if (watch) co_return co_await watch_app_removed(*watch, clock);
  // Must stay pending: a coroutine that returned at once would win the race in run_daemon and shut
  // the daemon down.
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<int> run_daemon(DaemonActivities activities) {
  using namespace asio::experimental::awaitable_operators;
  Supervisor& supervisor = activities.supervisor;
  auto first = co_await (supervisor.run() || activities.shutdown_signal() ||
                         app_removed(activities.removal_watch, activities.clock));
  // The index follows the order of the operands: 0 supervision, 1 the signal, 2 the application's
  // removal.
  switch (first.index()) {
    case 0: {
      const auto& supervised = std::get<0>(first);
      if (supervised) {
        main_log().info("brindlemoors-end-daemon stopped");
        co_return 0;
      }
      main_log().error("Supervisor error: {}", supervised.error().message);
      // A failed restart ends supervision with the resolver files still installed; shutdown()
      // removes them.
      co_await supervisor.shutdown();
      co_return 1;
    }
    case 1:
      main_log().info("Shutdown signal received");
      co_await supervisor.shutdown();
      break;
    default:
      main_log().info("Application bundle removed, shutting down");
      co_await supervisor.shutdown();
      // Only this ending removes the job; after a signal it stays registered. A failure here
      // leaves the exit code at 0.
      if (auto removed = activities.service_manager.remove_job(); !removed) {
        main_log().warn("Failed to remove the daemon job: {}", removed.error().message);
      }
      break;
  }
  main_log().info("brindlemoors-end-daemon stopped");
  co_return 0;
}

}  // namespace bm::daemon
