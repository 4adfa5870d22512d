/*
 * Builds the daemon's objects in order of dependency and then blocks in io.run() until the run has
 * ended. Problems before daemon.log is installed go to standard error and give exit code 1; later
 * ones go to the log. The objects live on the stack of run() and the coroutines use them by
 * reference, which holds because run() does not return before the io_context has no work left.
 */
#include "daemon/daemon_startup.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "daemon/daemon_config.h"
#include "daemon/daemon_log.h"
#include "daemon/daemon_log_line.h"
#include "daemon/daemon_run.h"
#include "daemon/log_rotation.h"
#include "daemon/signal_wait.h"
#include "platform/app_removal.h"
#include "platform/command_runner.h"
#include "platform/executable_path.h"
#include "platform/resolver_directory.h"
#include "shared/product_paths.h"
#include "shared/status_client.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace bm::daemon {
namespace {

constexpr std::string_view kDaemonLogFile = "daemon.log";
// The log-level filter, in spdlog's own variable.
constexpr const char* kLogLevelVariable = "SPDLOG_LEVEL";

// Sends each rotated log's writer to its new file.
RotatedLogHandler reopen_writers(DaemonLogFile& daemon_log, Supervisor& supervisor) {
  // Both captures are references, so the handler must not outlive the log file or the supervisor;
  // all three belong to the same run() call.
  return [&daemon_log, &supervisor](const std::filesystem::path& log) {
    // Chosen by file name alone. Rotation reports each *.log file in the directory, and one that
    // matches neither name has no writer to reopen here.
    if (log.filename() == kDaemonLogFile) {
      if (auto reopened = daemon_log.reopen(); !reopened)
        rotation_log().error("Failed to reopen the log: {}", reopened.error().message);
    } else if (log.filename() == "end.log") {
      supervisor.reopen_end_log();
    }
  };
}

int run(asio::io_context& io, const std::string& config_path) {
  auto executable = platform::own_executable_path();
  // Only a daemon running as root asks for an owner, uid 0, for its configuration; otherwise
  // load_config gets no owner to require.
  std::optional<uid_t> required_owner;
  if (::geteuid() == 0) required_owner = 0;
  auto config = load_config(config_path, executable, required_owner);
  if (!config) {
    std::cerr << "Failed to load config: " << config.error().message << "\n";
    return 1;
  }
  (void)make_directories(config->logs_directory);
  // The result of creating the directory is ignored above because a directory that cannot be used
  // shows up here, as a failure to open the file in it.
  auto daemon_log = DaemonLogFile::open(config->logs_directory / kDaemonLogFile);
  if (!daemon_log) {
    std::cerr << "Failed to open daemon log file: " << daemon_log.error().message << "\n";
    return 1;
  }
  // From here on the loggers may be used; the lines before this one can only write to standard
  // error.
  install_daemon_log(*daemon_log, daemon_log_level(std::getenv(kLogLevelVariable)));
  main_log().info("brindlemoors-end-daemon starting (config: {})", config_path);
  const auto resolver_directory = platform::resolver_file_directory();
  if (!resolver_directory) {
    main_log().info("Per-domain DNS resolver files are not used on this system; none are installed");
  }

  // Declared before the supervisor and the activities, which refer to it, so that it is destroyed
  // after them.
  SteadyClock clock;
  SupervisorSettings settings{*config, std::string(shared::kStatusSocketPath), std::chrono::seconds(30),
                              std::chrono::seconds(10), resolver_directory,
                              agent_environment(environ, config->home_directory)};
  Supervisor supervisor(std::move(settings), clock, [](std::string_view path) { return shared::status_socket_accepts(path); },
                        io.get_executor());
  auto service_manager = platform::make_service_manager(std::filesystem::path(shared::kDaemonJobFile),
                                                        platform::system_command_runner());
  LogRotationTask rotation{config->logs_directory, config->log_generations, reopen_writers(**daemon_log, supervisor)};
  std::optional<AppRemovalWatch> removal_watch;
  if (platform::daemon_watches_app_removal()) {
    removal_watch = AppRemovalWatch{removal_watch_path(config->exe_directory), *executable};
  } else {
    main_log().info("The package manager stops the daemon when it removes the product; the app removal watch is off");
  }
  DaemonActivities activities{supervisor, clock, std::move(removal_watch), *service_manager, wait_for_shutdown};
  // Stays 1 unless run_daemon delivers a code.
  int code = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Rotation never ends by itself: it stops with the daemon.
        auto ended = co_await (run_daemon(std::move(activities)) || run_log_rotation(std::move(rotation)));
        // Index 0 is run_daemon, whose end also cancels the rotation.
        if (ended.index() == 0) code = std::get<0>(ended);
      },
      asio::detached);
  io.run();
  return code;
}

}  // namespace

// Owns the io_context outside run(), so it outlives the supervisor and the pipe descriptors tied
// to its executor. The optional lets the try block cover the construction alone while the object
// lives on after it.
int daemon_main(const std::string& config_path) {
  std::optional<asio::io_context> io;
  try {
    // The hint 1 tells asio that a single thread will run the context.
    io.emplace(1);
  } catch (const std::exception&) {
    std::cerr << "Failed building the Runtime\n";
    return 1;
  }
  return run(*io, config_path);
}

}  // namespace bm::daemon
