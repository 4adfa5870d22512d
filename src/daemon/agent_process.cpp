/*
 * Starts the agent as a child process with a small environment of its own, and follows it until it
 * is reaped. An AgentProcess owns its pid by move: the object moved from keeps pid -1 and counts
 * as reaped. The destructor neither kills nor waits, so the owner has to poll try_wait until it
 * yields a status.
 */
#include "daemon/agent_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "common/spawn_actions.h"

namespace bm::daemon {

std::vector<std::string> agent_environment(const char* const* daemon_environment, const std::string& home) {
  // The '=' is part of each prefix, so "LANG=" does not let "LANGUAGE=en" through.
  static constexpr std::string_view kPassed[] = {"TZ=", "LANG=", "LC_ALL=", "SSL_CERT_FILE=", "SSL_CERT_DIR="};
  std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + home};
  for (auto entry = daemon_environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    for (auto name : kPassed)
      if (text.starts_with(name)) environment.emplace_back(text);
  }
  return environment;
}

std::string exit_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", WTERMSIG(wait_status));
  return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
}

Result<AgentProcess> AgentProcess::spawn(const AgentLaunch& launch, int output_fd) {
  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), output_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), output_fd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(actions.get(), launch.working_directory.c_str());

  // The agent starts with default signal handling, whatever the daemon blocks or ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // The mask and the default set prepared above take effect only when these flags are set.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = launch.executable.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  // argv and envp only point into program and launch.environment, so both must stay unchanged
  // until the spawn call returns.
  std::vector<char*> envp;
  for (const auto& entry : launch.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = spawn_program(&pid, program.c_str(), actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(os_error_text(rc));
  return AgentProcess(pid);
}

AgentProcess::AgentProcess(AgentProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

AgentProcess& AgentProcess::operator=(AgentProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

AgentProcess::~AgentProcess() = default;

Result<std::optional<int>> AgentProcess::try_wait() {
  // Once a child is reaped the system may give its pid to another process, so waitpid is not asked
  // again.
  if (reaped_) return fail(os_error_text(ECHILD));
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(os_error_text(errno));
  // With WNOHANG, 0 means that the child is still running.
  if (rc == 0) return std::optional<int>{};
  reaped_ = true;
  return std::optional<int>{status};
}

void AgentProcess::send_signal(int signal) const {
  // A reaped pid may belong to a stranger by now, and kill with -1 would signal every process the
  // daemon is allowed to reach.
  if (pid_ > 0 && !reaped_) (void)::kill(pid_, signal);
}

}  // namespace bm::daemon
