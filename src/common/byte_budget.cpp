/*
 * Lock-free accounting against one shared limit: both ways of taking retry a compare-and-swap,
 * which reloads the count when another thread changed it.
 */
#include "common/byte_budget.h"

#include <algorithm>

namespace bm {

std::uint64_t ByteBudget::take_up_to(std::uint64_t wanted) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t granted = std::min(wanted, limit_ > used ? limit_ - used : 0);
    if (granted == 0) return 0;
    if (used_.compare_exchange_weak(used, used + granted, std::memory_order_relaxed)) return granted;
  }
}

bool ByteBudget::take(std::uint64_t wanted) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    // Subtracts because used + wanted could overflow: with limit 100 and used 90, a request for 20
    // fails.
    if (limit_ < used || limit_ - used < wanted) return false;
    if (used_.compare_exchange_weak(used, used + wanted, std::memory_order_relaxed)) return true;
  }
}

void ByteBudget::give_back(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

}  // namespace bm
