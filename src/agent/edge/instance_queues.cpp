/*
 * Gives every instance with pending jobs one queue and one drain coroutine. post creates both with
 * the first job, drain awaits one job at a time, and next_job erases the queue when it is empty or
 * the scope has stopped, which ends the drain.
 */
#include "agent/edge/instance_queues.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace bm::agent {

std::shared_ptr<InstanceQueues> InstanceQueues::create(const asio::any_io_executor& executor, StopSignal scope) {
  return std::shared_ptr<InstanceQueues>(new InstanceQueues(executor, std::move(scope)));
}

void InstanceQueues::post(const std::string& instance, Job job) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = queues_.try_emplace(instance);
    it->second.push_back(std::move(job));
    start = inserted;
  }
  // An instance whose queue already existed has a drain task that will reach this job.
  if (start) asio::co_spawn(executor_, drain(instance), asio::detached);
}

std::size_t InstanceQueues::busy_instances() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

InstanceQueues::Job InstanceQueues::next_job(const std::string& instance) {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(instance);
  // A running job has already left the deque, so an empty deque may still have a drain. Erasing
  // under the lock post takes means a later job starts a new drain.
  if (scope_.stopped() || it->second.empty()) {
    queues_.erase(it);
    return {};
  }
  Job job = std::move(it->second.front());
  it->second.pop_front();
  return job;
}

asio::awaitable<void> InstanceQueues::drain(std::string instance) {
  auto self = shared_from_this();
  while (Job job = next_job(instance)) co_await scope_.until_stopped(job());
}

}  // namespace bm::agent
