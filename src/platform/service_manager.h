#pragma once
// The daemon's service-manager job: start, stop and state for the utility, removal for
// the daemon when the application is deleted. macOS speaks launchctl on the launchd job
// file; Linux speaks systemctl on the systemd unit.
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/command_runner.h"

namespace bm::platform {

struct DaemonStatus {
  std::string state;  // "not_installed", "unknown", "running" or "stopped"
  std::string detail;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The value is the success message; the error is the failure message (for a command
  // that ended badly, its own standard error, unchanged).
  virtual Result<std::string> start_daemon() = 0;
  virtual Result<std::string> stop_daemon() = 0;
  // Never fails: every failure is a state.
  virtual DaemonStatus get_daemon_status() = 0;
  // Deletes the job file first, so that the job cannot come back even though stopping it
  // ends the calling daemon, then stops the job. Failures of either step are reported.
  virtual Result<void> remove_job() = 0;
};

// launchd: /bin/launchctl load|unload JOB_FILE, list, remove LABEL.
std::unique_ptr<ServiceManager> make_launchd_service_manager(std::filesystem::path job_file,
                                                             CommandRunner& runner);
// systemd: /usr/bin/systemctl start|stop|show|daemon-reload on the unit named by the job file.
std::unique_ptr<ServiceManager> make_systemd_service_manager(std::filesystem::path job_file,
                                                             CommandRunner& runner);

// The one of this system.
std::unique_ptr<ServiceManager> make_service_manager(std::filesystem::path job_file, CommandRunner& runner);

}  // namespace bm::platform
