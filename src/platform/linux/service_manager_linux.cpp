// The daemon's systemd unit through systemctl. The unit is named by the job file's name
// (brindlemoors-end.service), so a test's job file in a temporary directory names the same unit.
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/utf8.h"
#include "platform/service_commands.h"
#include "platform/service_manager.h"

namespace bm::platform {
namespace {

constexpr std::string_view kSystemctl = "/usr/bin/systemctl";

// Each operation is one or two systemctl runs through the shared runner. Nothing is remembered
// between calls, so a status is always read afresh.
class SystemdServiceManager final : public ServiceManager {
 public:
  // The unit name is taken from the member job_file_, not from the parameter, which has been moved
  // from by then. Members are initialised in declaration order, so job_file_ must stay declared
  // before unit_.
  SystemdServiceManager(std::filesystem::path job_file, CommandRunner& runner)
      : job_file_(std::move(job_file)), unit_(job_file_.filename().string()), runner_(runner) {}

  Result<std::string> start_daemon() override {
    return run_service_command(runner_, {std::string(kSystemctl), "start", unit_}, "systemctl",
                               "Daemon loaded successfully");
  }

  Result<std::string> stop_daemon() override {
    return run_service_command(runner_, {std::string(kSystemctl), "stop", unit_}, "systemctl",
                               "Daemon unloaded successfully");
  }

  DaemonStatus get_daemon_status() override {
    struct stat info {};
    // Any stat failure counts as not installed, and systemctl is then not asked at all.
    if (::stat(job_file_.c_str(), &info) != 0)
      return {"not_installed", fmt::format("Unit file not found: {}", job_file_.string())};
    ProcessOptions options;
    options.timeout = kServiceCommandTimeLimit;
    auto output = runner_.run(
        {std::string(kSystemctl), "show", unit_, "--property=ActiveState,SubState,MainPID"}, options);
    if (!output) return {"unknown", fmt::format("Failed to run systemctl: {}", output.error().message)};
    // The error text comes from another program, so invalid UTF-8 is replaced before it is passed
    // on.
    if (output->exit_code != 0) return {"unknown", replace_invalid_utf8(output->standard_error)};
    std::string active;
    std::string sub;
    std::string detail;
    for (const std::string& line : split_lines(replace_invalid_utf8(output->standard_output))) {
      if (line.empty()) continue;
      // 12 is the length of "ActiveState=", so "ActiveState=active" leaves "active"; the 9 below
      // does the same for "SubState=".
      if (line.starts_with("ActiveState=")) active = line.substr(12);
      if (line.starts_with("SubState=")) sub = line.substr(9);
      // Joins the lines with spaces, for example "ActiveState=active SubState=running MainPID=42".
      detail += detail.empty() ? line : " " + line;
    }
    // Running means the daemon's process is up. A unit that keeps exiting shows "activating"
    // with "auto-restart" between its runs: it is queued, not running.
    if ((active == "active" && sub == "running") || active == "reloading") return {"running", detail};
    // An empty state means the output had no ActiveState line; it is reported like an unloaded
    // unit.
    if (active == "inactive" || active == "failed" || active.empty()) return {"stopped", "Daemon is not loaded"};
    return {"stopped", fmt::format("Daemon is not running: {}", detail)};
  }

  Result<void> remove_job() override {
    std::error_code error;
    // A file that is already gone sets no error, so a repeated removal still goes on to the reload
    // and the stop.
    std::filesystem::remove(job_file_, error);
    if (error) return fail(fmt::format("Failed to delete {}: {}", job_file_.string(), error.message()));
    // The result is only looked at after the stop has been requested, so a failed reload doesn't
    // leave the daemon running. If both fail, the reload's error is the one returned.
    auto reloaded = run_service_command(runner_, {std::string(kSystemctl), "daemon-reload"}, "systemctl", "");
    // --no-block: stopping the unit ends the daemon that asks for it.
    auto stopped =
        run_service_command(runner_, {std::string(kSystemctl), "--no-block", "stop", unit_}, "systemctl", "");
    if (!reloaded) return std::unexpected(reloaded.error());
    if (!stopped) return std::unexpected(stopped.error());
    return {};
  }

 private:
  std::filesystem::path job_file_;
  std::string unit_;
  // Not owned: the runner must outlive this manager.
  CommandRunner& runner_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_systemd_service_manager(std::filesystem::path job_file,
                                                             CommandRunner& runner) {
  return std::make_unique<SystemdServiceManager>(std::move(job_file), runner);
}

std::unique_ptr<ServiceManager> make_service_manager(std::filesystem::path job_file, CommandRunner& runner) {
  return make_systemd_service_manager(std::move(job_file), runner);
}

}  // namespace bm::platform
