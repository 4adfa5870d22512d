#include "common/ending_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace bm {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT};

int pipe_ends[2] = {-1, -1};
volatile sig_atomic_t first_signal = 0;

// Only async-signal-safe calls: a write to a non-blocking pipe (a full pipe already says
// "stop", so a failed write loses nothing).
void note_signal(int signal) {
  int saved = errno;
  if (first_signal == 0) first_signal = signal;
  const char byte = static_cast<char>(signal);
  (void)!::write(pipe_ends[1], &byte, 1);
  errno = saved;
}

}  // namespace

Result<void> catch_ending_signals() {
  if (pipe_ends[0] >= 0) return {};
  int ends[2];
  if (::pipe(ends) != 0) return fail(os_error_text(errno));
  for (int fd : ends) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  pipe_ends[0] = ends[0];
  pipe_ends[1] = ends[1];
  struct sigaction action {};
  action.sa_handler = note_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kEndingSignals)
    if (::sigaction(signal, &action, nullptr) != 0) return fail(os_error_text(errno));
  return {};
}

int ending_signal_descriptor() { return pipe_ends[0]; }

void release_ending_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kEndingSignals) ::sigaction(signal, &action, nullptr);
  if (int signal = first_signal; signal != 0) {
    ::raise(signal);
    ::_exit(128 + signal);  // not reached: the default action ends the process first
  }
}

}  // namespace bm
