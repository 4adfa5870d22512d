/*
 * Reads the current limits, lets a function without side effects choose the soft limit, and writes
 * it back with the hard limit unchanged.
 */
#include "common/open_file_limit.h"

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "common/error.h"

namespace bm {

std::optional<rlim_t> raised_open_file_limit(rlimit current) {
  // With a hard limit of 4096 the target is 4096, so a soft limit of 1024 becomes 4096.
  rlim_t target = current.rlim_max == RLIM_INFINITY ? kOpenFileTarget
                                                    : std::min<rlim_t>(current.rlim_max, kOpenFileTarget);
  if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur < target) return target;
  return std::nullopt;
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  auto target = raised_open_file_limit(limit);
  if (!target) return;
  limit.rlim_cur = *target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    std::cerr << "Warning: failed to raise fd limit: " << os_error_text(errno) << "\n";
}

}  // namespace bm
