#pragma once
// A one-time event that any number of tasks, on any threads, can wait for. Once fired,
// waiting returns at once.
#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::webtransport {

class EventSignal {
 public:
  explicit EventSignal(const asio::any_io_executor& executor) : channel_(executor) {}

  // Closing the channel completes every pending and later receive.
  void fire() { channel_.close(); }

  asio::awaitable<void> wait() { co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace bm::webtransport
