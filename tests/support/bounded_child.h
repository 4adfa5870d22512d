#pragma once
// Runs a function in a forked child with little time and memory, for readers that must
// neither block nor grow on a hostile input: a child that hangs is killed by SIGALRM, one
// that grows without bound fails its allocation and aborts.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace bm::test {

// The child's wait status. The function's result becomes the exit code (0 or 1; 2 when it
// throws).
inline int run_bounded(unsigned seconds, rlim_t memory_bytes, const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    rlimit memory{memory_bytes, memory_bytes};
    ::setrlimit(RLIMIT_AS, &memory);
    ::alarm(seconds);
    bool passed = false;
    try {
      passed = body();
    } catch (...) {
      ::_exit(2);  // never back into the test runner's loop in the child
    }
    ::_exit(passed ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace bm::test
