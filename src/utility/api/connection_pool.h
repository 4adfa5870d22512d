#pragma once
// The server's connection limit: a fixed set of worker threads, each serving one
// connection at a time, and a bounded queue of accepted connections waiting for one.
// When the queue is full the accepting thread serves the connection itself, so it stops
// accepting and further clients wait in the kernel's backlog: the number of open
// connections, threads and queued entries stays bounded whatever clients do.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace bm::utility {

class ConnectionPool final : public httplib::TaskQueue {
 public:
  ConnectionPool(std::size_t workers, std::size_t max_waiting);
  ~ConnectionPool() override;
  void enqueue(std::function<void()> task) override;
  void shutdown() override;

 private:
  void work();

  std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace bm::utility
