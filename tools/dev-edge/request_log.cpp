#include "request_log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace bm::devedge {

void log_line(std::string_view text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  using namespace std::chrono;
  auto now = system_clock::now();
  auto seconds = floor<std::chrono::seconds>(now);
  // fmt prints whole seconds for a time point: the milliseconds are added by hand.
  fmt::print("{:%Y-%m-%dT%H:%M:%S}.{:03}Z {}\n", seconds, duration_cast<milliseconds>(now - seconds).count(), text);
  std::fflush(stdout);
}

}  // namespace bm::devedge
