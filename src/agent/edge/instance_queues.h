#pragma once
// Runs the control messages of one channel instance one after another, in the order they
// arrived, while messages of different instances run at the same time. A close-channel
// message therefore never overtakes the open-channel message of its instance.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/stop_signal.h"

namespace bm::agent {

class InstanceQueues : public std::enable_shared_from_this<InstanceQueues> {
 public:
  using Job = std::function<asio::awaitable<void>()>;

  // Jobs run on executor and end with scope: a running job is cancelled, waiting ones dropped.
  static std::shared_ptr<InstanceQueues> create(const asio::any_io_executor& executor, StopSignal scope);

  // Starts job at once when nothing of its instance is running, else after the jobs
  // posted for that instance before it.
  void post(const std::string& instance, Job job);

  // Instances with a job running or waiting.
  std::size_t busy_instances() const;

 private:
  InstanceQueues(const asio::any_io_executor& executor, StopSignal scope)
      : executor_(executor), scope_(std::move(scope)) {}
  asio::awaitable<void> drain(std::string instance);
  // The instance's next job, or an empty one (and the instance forgotten) when none is left.
  Job next_job(const std::string& instance);

  asio::any_io_executor executor_;
  StopSignal scope_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Job>> queues_;
};

}  // namespace bm::agent
