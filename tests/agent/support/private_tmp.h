#pragma once
// Runs part of a test in a child process with its own empty /tmp (a private mount
// namespace with a fresh tmpfs there), so the agent's fixed socket path can be used
// without meeting other processes on this machine. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "support/require_root.h"

namespace bm::agent {

// body runs in the child; its returned text comes back. A child that cannot set up
// its /tmp, or that does not end normally, is a failure.
inline Result<std::string> run_with_private_tmp(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(90);
    // The build tree may itself live under /tmp (a CI clone): keep it visible through a
    // handle on the old /tmp taken before the new one hides it.
    int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_tmp < 0 || ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) ::_exit(90);
    const std::string build_tree = BM_BINARY_DIR;
    if (build_tree.starts_with("/tmp/")) {
      std::error_code ignored;
      std::filesystem::create_directories(build_tree, ignored);
      const std::string source = "/proc/self/fd/" + std::to_string(old_tmp) + build_tree.substr(4);
      if (::mount(source.c_str(), build_tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) ::_exit(90);
    }
    std::string out = body();
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(91);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("child with private /tmp failed, status " + std::to_string(status));
  }
  return out;
}

}  // namespace bm::agent
