#pragma once
// Runs a function in a forked child whose files may not grow past a few bytes, the way a
// full disk or a crash cuts a write short. With the default SIGXFSZ action the kernel kills
// the child in the middle of its write; with the signal ignored the write fails with EFBIG.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace bm::test {

enum class OnLimit { kill, fail_write };

// The child's wait status. The function's result becomes the exit code (0 or 1).
inline int run_with_file_size_limit(rlim_t limit, OnLimit on_limit, const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGXFSZ, on_limit == OnLimit::kill ? SIG_DFL : SIG_IGN);
    rlimit size{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace bm::test
