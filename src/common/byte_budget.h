#pragma once
// A number of bytes that many holders draw from together, so that what they hold in sum
// stays bounded however many holders there are. Taking never waits: a holder that gets
// less than it asked for does with less. Safe to share between threads.
#include <atomic>
#include <cstdint>

namespace bm {

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Up to `wanted` bytes, as many as are left; the count granted.
  std::uint64_t take_up_to(std::uint64_t wanted);
  // All of `wanted` or nothing.
  bool take(std::uint64_t wanted);
  // Returns bytes taken earlier.
  void give_back(std::uint64_t bytes);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace bm
