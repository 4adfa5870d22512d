/*
 * Starts Xvfb as a child process and learns from it which display it chose. The constructor passes
 * it the writing end of a pipe, waits until a whole line has arrived and builds the display name
 * from it. The destructor ends the process and waits for it, so no zombie is left behind.
 */
#pragma once
// A private X display (Xvfb on a display number it picks itself) for tests of the real
// window; ended with the object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace bm::utility::gui::test {

class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 has no close-on-exec flag, so descriptor 3 stays open in Xvfb while
    // the pipe's original ends close there.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);  // Xvfb writes its display number here
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                                     "tcp"};
    // These pointers refer to the strings in argv, which must not change until the spawn is done.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // posix_spawn returns the error number itself, with 0 for success.
    if (spawned != 0) {
      ::close(ready[0]);
      throw std::runtime_error("cannot start /usr/bin/Xvfb");
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{ready[0], POLLIN, 0};
      // Waits at most 100 ms at a time so that the deadline is checked even when Xvfb writes
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      // With the parent's writing end closed, a read returns 0 once Xvfb has closed its own, which
      // ends the wait early.
      if (::read(ready[0], &c, 1) != 1) break;
      number += c;
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not report its display");
    // The line "7\n" gives the name ":7".
    name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~VirtualDisplay() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same process a second time.
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace bm::utility::gui::test
