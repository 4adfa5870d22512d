/*
 * Starts a child and hands its pid, with the write end of its input pipe if there is one, to a
 * move-only owner. The caller may send input once, which ends with closing the pipe, and then
 * waits for the exit status. A descriptor of -1 means no open pipe, so each path that closes it
 * outside the destructor also resets it.
 */
#include "common/spawned_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/spawn_actions.h"

extern char** environ;

namespace bm {

SpawnedProcess::~SpawnedProcess() {
  if (input_fd_ >= 0) ::close(input_fd_);
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept : pid_(other.pid_), input_fd_(other.input_fd_) {
  // The moved-from object must not close the descriptor its successor now owns.
  other.pid_ = -1;
  other.input_fd_ = -1;
}

Result<void> SpawnedProcess::send_input(std::string_view bytes) {
  if (input_fd_ < 0) return fail("the child's standard input is not a pipe");
  // A child that closed its input must not end this process with SIGPIPE: the signal is
  // held back on this thread and a pending one is taken away before it is let through.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  Result<void> out;
  while (!bytes.empty()) {
    ssize_t n = ::write(input_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EPIPE) out = fail(os_error_text(errno));
      break;
    }
    // A write may take only part: 4096 of 10000 bytes leaves 5904 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  const timespec no_wait{0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(input_fd_);
  input_fd_ = -1;
  return out;
}

Result<ExitStatus> SpawnedProcess::wait() {
  // Closed before waiting: a child that reads to end of input would otherwise never finish, and
  // this wait would never return.
  if (input_fd_ >= 0) {
    ::close(input_fd_);
    input_fd_ = -1;
  }
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return fail(os_error_text(errno));
  pid_ = -1;
  if (WIFSIGNALED(status)) return ExitStatus{-1, WTERMSIG(status)};
  return ExitStatus{WEXITSTATUS(status), 0};
}

Result<SpawnedProcess> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || !argv.front().starts_with('/')) return fail("program must be given by absolute path");
  SpawnActions actions;
  int pipe_fds[2] = {-1, -1};
  if (options.input == ChildInput::pipe) {
    // Close-on-exec keeps both ends out of programs started elsewhere meanwhile; the dup2 copy on
    // descriptor 0 does not carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[0], STDIN_FILENO);
  } else if (options.input == ChildInput::null_device) {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.quiet) {
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory->c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = spawn_program(&pid, argv.front().c_str(), actions, nullptr, args.data(), environ);
  // With the parent's read end gone, writing after the child has closed its input gives EPIPE
  // instead of filling a pipe nobody reads.
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  if (rc != 0) {
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    return fail(os_error_text(rc));
  }
  // Without a pipe this passes -1, which send_input reports as an error.
  return SpawnedProcess(pid, pipe_fds[1]);
}

}  // namespace bm
