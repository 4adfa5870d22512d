#pragma once
// Runs part of a test in a forked child with namespaces of its own: a mount namespace
// lets it mount over any path (a tmpfs, a read-only bind), a network namespace gives it
// interfaces and routes of its own, without other processes seeing them. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/error.h"

namespace bm::test {

// body runs in the child and its returned text comes back; it may end the child with
// _exit(90) when its own set-up fails. `clone_flags` are CLONE_NEWNS and/or CLONE_NEWNET.
// A child that cannot enter the namespaces, or that does not end normally, is a failure.
inline Result<std::string> run_in_new_namespaces(int clone_flags, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(clone_flags) != 0) ::_exit(90);
    if ((clone_flags & CLONE_NEWNS) && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(90);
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
    return fail("child in new namespaces failed, status " + std::to_string(status));
  }
  return out;
}

}  // namespace bm::test
