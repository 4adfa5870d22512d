#pragma once
// One run of the agent program: started without arguments in the home directory, with
// its standard output and error on one descriptor (the daemon's end.log pipe).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace bm::daemon {

struct AgentLaunch {
  std::filesystem::path executable;
  std::filesystem::path working_directory;
  std::vector<std::string> environment;  // NAME=value entries, replacing the daemon's
};

// The agent's environment: a fixed PATH and HOME, and from the daemon's own environment
// (set by the service manager) only the time zone, locale and CA-bundle settings.
std::vector<std::string> agent_environment(const char* const* daemon_environment, const std::string& home);

// "exit status: 3" or "signal: 9", from a wait status.
std::string exit_status_text(int wait_status);

class AgentProcess {
 public:
  // The error is the system's text of the failed start.
  static Result<AgentProcess> spawn(const AgentLaunch& launch, int output_fd);

  AgentProcess(AgentProcess&& other) noexcept;
  AgentProcess& operator=(AgentProcess&& other) noexcept;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();

  pid_t pid() const { return pid_; }
  // The wait status once the process has ended (it is then reaped), none while it runs.
  Result<std::optional<int>> try_wait();
  void send_signal(int signal) const;

 private:
  explicit AgentProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace bm::daemon
