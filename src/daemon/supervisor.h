#pragma once
// Keeps the agent running: the first start after the start checks, the resolver files,
// the health wait, then restarts with back-off whenever the agent exits; shutdown stops
// the agent (SIGTERM, then SIGKILL after a limit) and removes the resolver files.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/task_group.h"
#include "daemon/agent_process.h"
#include "daemon/daemon_config.h"
#include "daemon/end_log.h"
#include "daemon/health_check.h"
#include "daemon/resolver_files.h"
#include "daemon/supervisor_clock.h"

namespace bm::daemon {

struct SupervisorSettings {
  DaemonConfig config;
  std::string status_socket_path;
  std::chrono::seconds health_limit{30};
  std::chrono::milliseconds stop_limit{std::chrono::seconds(10)};
  // None where the system reads no per-domain resolver files.
  std::optional<std::filesystem::path> resolver_directory;
  std::vector<std::string> agent_environment;
};

class Supervisor {
 public:
  // The clock and the probe are the supervisor's view of time and of the agent's health.
  Supervisor(SupervisorSettings settings, SupervisorClock& clock, HealthProbe probe,
             const asio::any_io_executor& executor);

  // Returns only with an error, or without one once shutdown has begun.
  asio::awaitable<Result<void>> run();
  Result<void> spawn_end();
  asio::awaitable<Result<void>> monitor_loop();
  // Usable after run() was abandoned at any of its waits.
  asio::awaitable<void> shutdown();

  std::optional<pid_t> child_pid() const;
  // After a rotation moved end.log aside: the agent's output goes to the new file.
  void reopen_end_log();
  std::uint32_t restart_count() const { return restart_count_; }

 private:
  std::filesystem::path agent_executable() const;
  Result<void> open_end_log();
  asio::awaitable<void> stop_child();
  std::optional<ResolverFiles> resolver_files() const;

  std::optional<AgentProcess> child_;
  SupervisorSettings settings_;
  std::optional<std::chrono::steady_clock::time_point> last_restart_;
  std::uint32_t restart_count_ = 0;
  bool shutting_down_ = false;
  std::shared_ptr<AppendedLog> end_log_;
  asio::any_io_executor executor_;
  SupervisorClock& clock_;
  HealthProbe probe_;
  TaskGroup output_copies_;
};

}  // namespace bm::daemon
