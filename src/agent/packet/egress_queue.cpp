#include "agent/packet/egress_queue.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::agent {

EgressQueue::EgressQueue(const asio::any_io_executor& executor) : bell_(executor, 1) {
  waiting_.reserve(kEgressQueueCapacity);
}

EgressQueue::Offered EgressQueue::offer(std::vector<EgressFrame>& frames) {
  Offered offered;
  {
    std::lock_guard lock(mutex_);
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
  if (offered.accepted > 0) bell_.try_send(std::error_code{}, true);  // fails only when already rung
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
    {
      std::lock_guard lock(mutex_);
      if (!waiting_.empty()) {
        // The two vectors trade places, so neither is allocated again.
        out.swap(waiting_);
        co_return true;
      }
      if (closed_) co_return false;
    }
    co_await bell_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

void EgressQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes a waiting reader, and every later wait returns at once.
  bell_.close();
}

bool EgressQueue::is_open() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

}  // namespace bm::agent
