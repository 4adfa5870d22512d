#pragma once
// Runs coroutines to completion from a plain test body.
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace bm::agent {

// Runs task on io until it and everything it started have finished; rethrows its exception.
template <class T>
T run_coroutine(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return result.get();
}

// A runtime with several threads for tests of concurrent tasks.
class ThreadedRuntime {
 public:
  explicit ThreadedRuntime(int threads) : pool_(static_cast<std::size_t>(threads)) {}
  ~ThreadedRuntime() { pool_.join(); }
  asio::any_io_executor executor() { return pool_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(pool_, std::move(task), asio::use_future).get();
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace bm::agent
