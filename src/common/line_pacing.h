#pragma once
// Which of a run of repeated events (packets dropped at a full queue) get a log line:
// the first, then at most one per interval, so a long stall writes a line per interval
// (carrying the count so far) instead of one per so many events. Safe to share between
// threads.
#include <atomic>
#include <chrono>
#include <limits>

namespace bm {

// How often a run of drops is written.
inline constexpr std::chrono::seconds kDropLineInterval{10};

class LinePacing {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LinePacing(Clock::duration interval = kDropLineInterval) : interval_(interval.count()) {}

  // True when the event at `now` is to be written.
  bool due(Clock::time_point now) {
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep last = last_.load(std::memory_order_relaxed);
    if (last != kNever && at - last < interval_) return false;
    // Of threads racing here, one writes.
    return last_.compare_exchange_strong(last, at, std::memory_order_relaxed);
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  const Clock::rep interval_;
  std::atomic<Clock::rep> last_{kNever};
};

}  // namespace bm
