#pragma once
// A program started in the background for a test, ended (SIGTERM, then waited for)
// when the object goes away.
#include <string>
#include <vector>

#include <sys/types.h>

namespace bm::test {

class ChildProcess {
 public:
  // argv[0] is an absolute path; standard output and error go to output_path.
  ChildProcess(const std::vector<std::string>& argv, const std::string& output_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits up to timeout_ms for the program to end; its exit status, or -1 if it is
  // still running (it is then left running).
  int wait_for_exit(int timeout_ms);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
unsigned short free_udp_port();

}  // namespace bm::test
