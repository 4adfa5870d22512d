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
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  fmt::print("{:%Y-%m-%dT%H:%M:%S}Z {}\n", now, text);
  std::fflush(stdout);
}

}  // namespace bm::devedge
