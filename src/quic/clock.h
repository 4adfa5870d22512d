/*
 * Converts between steady-clock time points and nanosecond counts; the epoch is the clock's own,
 * so the counts are not wall time.
 */
#pragma once
// Internal: the QUIC library's timestamps are steady-clock nanoseconds.
#include <chrono>
#include <cstdint>

namespace bm::quic {

inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A clock with coarser ticks loses the remainder here.
inline std::chrono::steady_clock::time_point steady_time(std::uint64_t ns) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace bm::quic
