#include "utility/cli/protection_code_prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace bm::utility {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs to give the terminal back; set only while echo is off.
termios g_saved_terminal;
volatile sig_atomic_t g_terminal_changed = 0;

void restore_and_die(int signal_number) {
  if (g_terminal_changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Echo off for the life of the object, restored on every way out.
class HiddenInput {
 public:
  HiddenInput() {
    if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = restore_and_die;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    termios hidden = g_saved_terminal;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_terminal_changed = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) g_terminal_changed = 0;
    active_ = true;
  }
  ~HiddenInput() {
    if (!active_) return;
    bool changed = g_terminal_changed;
    if (changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    g_terminal_changed = 0;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
    if (changed) {
      std::cout << "\n";
      std::cout.flush();
    }
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)] {};
};

// One line from standard input, read byte by byte so nothing past the line is taken
// from a terminal or pipe that others read later. Empty on a read error.
std::string read_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return line;
    line += c;
    if (c == '\n') return line;
  }
}

}  // namespace

std::string prompt_protection_code() {
  std::cout << "Protection Code: ";
  std::cout.flush();
  if (!std::cout) return {};
  std::string line;
  {
    HiddenInput hidden;
    line = read_line();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace bm::utility
