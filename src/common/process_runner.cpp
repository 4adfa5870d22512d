#include "common/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include <fmt/format.h>

#include "common/spawn_actions.h"
#include "common/unique_fd.h"

extern char** environ;

namespace bm {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  Result<void> open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + os_error_text(errno));
    read_end = fds[0];
    write_end = fds[1];
    return {};
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Appends `more` to `kept`, keeping only its last `limit` bytes (counted in `cut`). The
// string is cut down only once it holds twice the limit, so the copying stays linear.
void keep_tail(std::string& kept, std::size_t& cut, std::string_view more, std::size_t limit) {
  kept.append(more);
  if (kept.size() <= limit || (!more.empty() && kept.size() < 2 * limit)) return;
  std::size_t drop = kept.size() - limit;
  kept.erase(0, drop);
  cut += drop;
}

// Reads the child's output and feeds its input until the child itself ends (not until
// its output pipes close: a program it left running may hold them for ever). What the
// pipes hold at that moment is still taken, then they are left. False when the time-out
// came first.
bool collect_until_exit(pid_t pid, Pipe& in, Pipe& out, Pipe& err, const ProcessOptions& options,
                        ProcessOutput& result) {
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::size_t written = 0;
  if (options.standard_input.empty()) in.close_write();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto read_from = [&](int fd) {
    char buffer[8192];
    ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) return;
    if (r <= 0) {
      if (fd == out.read_end) out.close_read(); else err.close_read();
      return;
    }
    bool is_out = fd == out.read_end;
    keep_tail(is_out ? result.standard_output : result.standard_error,
              is_out ? result.standard_output_cut : result.standard_error_cut,
              std::string_view(buffer, static_cast<std::size_t>(r)), options.max_output_bytes);
  };

  bool ended = false;
  while (!ended) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(out.read_end, POLLIN);
    add(err.read_end, POLLIN);
    add(in.write_end, POLLOUT);
    add(exited.get(), POLLIN);
    // Rounded up: a child is never stopped before its full time-out has passed, which
    // callers rely on to tell a time-out from other failures.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return false;
    // Without a process descriptor (an old kernel) the child's end is looked for often.
    auto wait_ms = exited ? remaining.count() : std::min<std::int64_t>(remaining.count(), 50);
    int ready = ::poll(fds.data(), n, static_cast<int>(wait_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    if (!exited) {
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == exited.get()) {
        ended = true;
      } else if (fd == in.write_end) {
        const std::string& data = options.standard_input;
        ssize_t w = ::write(fd, data.data() + written, data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == data.size()) in.close_write();
      } else {
        read_from(fd);
      }
    }
  }
  // What the child wrote before it ended is in the pipes now; a bounded number of reads
  // takes it without following a writer it left behind.
  for (int round = 0; round < 64 && (out.read_end >= 0 || err.read_end >= 0); ++round) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    for (int fd : {out.read_end, err.read_end})
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    if (::poll(fds.data(), n, 0) <= 0) break;
    for (nfds_t i = 0; i < n; ++i)
      if (fds[i].revents != 0) read_from(fds[i].fd);
  }
  return true;
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                  const ProcessOptions& options) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/')
    return fail("program must be given by absolute path");
  if (options.stop.stop_requested()) return fail(fmt::format("{} was not started: its work was cancelled", argv.front()));

  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err})
    if (auto r = p->open(); !r) return std::unexpected(r.error());

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in.read_end, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write_end, STDERR_FILENO);
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory->c_str());

  auto args = c_strings(argv);
  std::vector<char*> env_storage;
  char** env = environ;
  if (options.environment) {
    env_storage = c_strings(*options.environment);
    env = env_storage.data();
  }

  pid_t pid = -1;
  int rc = spawn_program(&pid, argv.front().c_str(), actions, nullptr, args.data(), env);
  if (rc != 0) return fail(fmt::format("failed to start {}: {}", argv.front(), os_error_text(rc)));

  in.close_read();
  out.close_write();
  err.close_write();

  ProcessOutput result;
  bool timed_out = false;
  {
    // Until the child is reaped below its number is its own, so the kill cannot reach
    // another process; the callback is gone before the wait.
    std::stop_callback cancel(options.stop, [pid] { ::kill(pid, SIGKILL); });
    timed_out = !collect_until_exit(pid, in, out, err, options, result);
  }
  in.close_write();
  if (timed_out) ::kill(pid, SIGKILL);
  keep_tail(result.standard_output, result.standard_output_cut, {}, options.max_output_bytes);
  keep_tail(result.standard_error, result.standard_error_cut, {}, options.max_output_bytes);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (options.stop.stop_requested()) return fail(fmt::format("{} was stopped: its work was cancelled", argv.front()));
  if (timed_out)
    return fail(fmt::format("{} did not finish within {} ms", argv.front(), options.timeout.count()));
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace bm
