/*
 * Runs connection tasks on a fixed set of threads that share one bounded first-in, first-out
 * queue, guarded with the stop flag by a single mutex.
 */
#include "utility/api/connection_pool.h"

namespace bm::utility {

ConnectionPool::ConnectionPool(std::size_t workers, std::size_t max_waiting) : max_waiting_(max_waiting) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() < max_waiting_) {
      waiting_.push_back(std::move(task));
      ready_.notify_one();
      return;
    }
  }
  // Run outside the lock, so the workers can go on taking tasks meanwhile.
  task();
}

void ConnectionPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ConnectionPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Testing the queue rather than stopping_ lets tasks queued before shutdown still run before
      // the threads are joined.
      if (waiting_.empty()) return;
      task = std::move(waiting_.front());
      waiting_.pop_front();
    }
    task();
  }
}

}  // namespace bm::utility
