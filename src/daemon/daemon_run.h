#pragma once
// The daemon's life after start-up: supervision, the signal wait and the application
// watch run together, and the first of them to finish decides how the daemon ends.
#include <optional>

#include <asio/awaitable.hpp>

#include "daemon/app_removal_watch.h"
#include "daemon/supervisor.h"
#include "platform/service_manager.h"

namespace bm::daemon {

struct DaemonActivities {
  Supervisor& supervisor;
  SupervisorClock& clock;
  // None where the package manager stops the daemon when it removes the product.
  std::optional<AppRemovalWatch> removal_watch;
  // Removes the daemon's own job once the application is gone.
  platform::ServiceManager& service_manager;
  // Completes on a shutdown signal; wait_for_shutdown in the program.
  std::function<asio::awaitable<void>()> shutdown_signal;
};

// The process's exit code: 1 after a supervision error, 0 after a signal or the
// application's removal.
asio::awaitable<int> run_daemon(DaemonActivities activities);

}  // namespace bm::daemon
