#include "agent/packet/egress_queue.h"

#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::agent {
namespace {

// Only when the process is out of descriptors, as an event loop of its own would be.
platform::WakeDescriptors open_bell() {
  auto bell = platform::open_wake_descriptors();
  if (!bell) throw std::runtime_error(bell.error().message);
  return *bell;
}

}  // namespace

EgressQueue::EgressQueue(const asio::any_io_executor& executor) : EgressQueue(executor, open_bell()) {}

EgressQueue::EgressQueue(const asio::any_io_executor& executor, platform::WakeDescriptors bell)
    : bell_(executor, bell.read_end), bell_write_(bell.write_end) {
  waiting_.reserve(kEgressQueueCapacity);
}

EgressQueue::~EgressQueue() { ::close(bell_write_); }

void EgressQueue::ring() {
  // A counter adds it up, a pipe keeps the bytes. Fails only when either is full, and
  // the bell is then rung already.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(bell_write_, &one, sizeof one);
}

void EgressQueue::silence() {
  // A counter is read whole at once, a pipe until it is empty.
  std::uint64_t rings[8];
  while (::read(bell_.native_handle(), rings, sizeof rings) == static_cast<ssize_t>(sizeof rings)) {
  }
}

EgressQueue::Offered EgressQueue::offer(std::vector<EgressFrame>& frames) {
  Offered offered;
  // Frames already waiting have rung the bell, and the reader takes these with them.
  bool ring_needed = false;
  {
    std::lock_guard lock(mutex_);
    ring_needed = waiting_.empty();
    if (closed_) {
      offered.closed = true;
    } else {
      for (EgressFrame& frame : frames) {
        if (waiting_.size() >= kEgressQueueCapacity) break;
        waiting_.push_back(std::move(frame));
        ++offered.accepted;
      }
    }
  }
  frames.clear();
  if (offered.accepted > 0 && ring_needed) ring();
  return offered;
}

std::vector<EgressFrame> EgressQueue::take_waiting() {
  std::vector<EgressFrame> taken;
  taken.reserve(kEgressQueueCapacity);
  std::lock_guard lock(mutex_);
  taken.swap(waiting_);
  return taken;
}

asio::awaitable<bool> EgressQueue::receive(std::vector<EgressFrame>& out) {
  out.clear();
  for (;;) {
    // Reset before looking: a ring after the look is not lost, and one before it is
    // answered by the look.
    silence();
    {
      std::lock_guard lock(mutex_);
      if (!waiting_.empty()) {
        // The two vectors trade places, so neither is allocated again.
        out.swap(waiting_);
        co_return true;
      }
      if (closed_) co_return false;
    }
    auto [error] = co_await bell_.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::experimental::as_tuple(asio::use_awaitable));
    // Cancelled (its scope stopped) or the descriptor failed: no frames come any more.
    if (error) co_return false;
  }
}

void EgressQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes a waiting reader; every later receive sees the queue closed.
  ring();
}

bool EgressQueue::is_open() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

}  // namespace bm::agent
