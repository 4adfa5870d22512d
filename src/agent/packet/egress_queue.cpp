#include "agent/packet/egress_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::agent {
namespace {

int open_bell() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Only when the process is out of descriptors: nothing could be relayed then anyway.
  if (fd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  return fd;
}

}  // namespace

EgressQueue::EgressQueue(const asio::any_io_executor& executor) : bell_(executor, open_bell()) {
  waiting_.reserve(kEgressQueueCapacity);
}

void EgressQueue::ring() {
  std::uint64_t one = 1;
  // Fails only when the counter is full, and it is then rung already.
  (void)::write(bell_.native_handle(), &one, sizeof one);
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
    std::uint64_t rings = 0;
    (void)::read(bell_.native_handle(), &rings, sizeof rings);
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
