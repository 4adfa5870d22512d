// The launchd job through launchctl. Plain process runs through the command runner, so
// every system builds and tests it.
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "platform/service_commands.h"
#include "platform/service_manager.h"

namespace bm::platform {
namespace {

// An absolute path, so the PATH variable has no say in which launchctl is run.
constexpr std::string_view kLaunchctl = "/bin/launchctl";
// Must be the label the job file declares: the status check searches for it, and removal names the
// job by it.
constexpr std::string_view kJobLabel = "com.vantorel.brindlemoors.end";

// Keeps a reference to the runner, which must therefore outlive the manager; the job file path is
// held by value.
class LaunchdServiceManager final : public ServiceManager {
 public:
  LaunchdServiceManager(std::filesystem::path job_file, CommandRunner& runner)
      : job_file_(std::move(job_file)), runner_(runner) {}

  Result<std::string> start_daemon() override {
    return run_service_command(runner_, {std::string(kLaunchctl), "load", job_file_.string()}, "launchctl",
                               "Daemon loaded successfully");
  }

  Result<std::string> stop_daemon() override {
    return run_service_command(runner_, {std::string(kLaunchctl), "unload", job_file_.string()}, "launchctl",
                               "Daemon unloaded successfully");
  }

  // The first check that settles the state returns, so a missing job file gives not_installed
  // without asking launchctl at all. Only the output of list decides between running and stopped;
  // its exit status plays no part.
  DaemonStatus get_daemon_status() override {
    struct stat info {};
    if (::stat(job_file_.c_str(), &info) != 0)
      return {"not_installed", fmt::format("Plist not found: {}", job_file_.string())};
    ProcessOptions options;
    // Run directly rather than through run_service_command, which gives back a fixed success text
    // and not the output needed here; the time limit is the same.
    options.timeout = kServiceCommandTimeLimit;
    auto output = runner_.run({std::string(kLaunchctl), "list"}, options);
    if (!output) return {"unknown", fmt::format("Failed to run launchctl: {}", output.error().message)};
    // The label may stand anywhere in the line, and the whole line becomes the detail.
    for (const std::string& line : split_lines(replace_invalid_utf8(output->standard_output)))
      if (line.find(kJobLabel) != std::string::npos) return {"running", line};
    return {"stopped", "Daemon is not loaded"};
  }

  // A failed deletion does not stop the second step: its error is held until launchctl has run,
  // and is the one reported when both fail.
  Result<void> remove_job() override {
    std::error_code error;
    // This overload reports through the error code instead of throwing, and a file that is already
    // gone is no error.
    std::filesystem::remove(job_file_, error);
    // Unloading by path would need the file just deleted; the label names the same job.
    auto removed = run_service_command(runner_, {std::string(kLaunchctl), "remove", std::string(kJobLabel)},
                                       "launchctl", "");
    if (error) return fail(fmt::format("Failed to delete {}: {}", job_file_.string(), error.message()));
    if (!removed) return std::unexpected(removed.error());
    return {};
  }

 private:
  std::filesystem::path job_file_;
  CommandRunner& runner_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_launchd_service_manager(std::filesystem::path job_file,
                                                             CommandRunner& runner) {
  return std::make_unique<LaunchdServiceManager>(std::move(job_file), runner);
}

}  // namespace bm::platform
