#include "daemon/daemon_run.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "daemon/daemon_log.h"

namespace bm::daemon {

asio::awaitable<int> run_daemon(DaemonActivities activities) {
  using namespace asio::experimental::awaitable_operators;
  Supervisor& supervisor = activities.supervisor;
  auto first = co_await (supervisor.run() || activities.shutdown_signal() ||
                         watch_app_removed(activities.removal_watch, activities.clock));
  switch (first.index()) {
    case 0: {
      const auto& supervised = std::get<0>(first);
      if (supervised) {
        main_log().info("brindlemoors-end-daemon stopped");
        co_return 0;
      }
      main_log().error("Supervisor error: {}", supervised.error().message);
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
      if (auto removed = activities.service_manager.remove_job(); !removed) {
        main_log().warn("Failed to remove the daemon job: {}", removed.error().message);
      }
      break;
  }
  main_log().info("brindlemoors-end-daemon stopped");
  co_return 0;
}

}  // namespace bm::daemon
