#pragma once
// A UDP relay on loopback between one QUIC client and a server that lets through the
// client's first datagram (its Initial) and everything the server sends, and holds what
// the client sends later until release(). Until then the server never hears the
// client's Finished: all it can send is its first flight and repeats of it.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace bm::test {

class FirstFlightProxy : public std::enable_shared_from_this<FirstFlightProxy> {
 public:
  static std::shared_ptr<FirstFlightProxy> start(const asio::any_io_executor& executor, std::uint16_t server_port) {
    auto proxy = std::shared_ptr<FirstFlightProxy>(new FirstFlightProxy(executor, server_port));
    asio::co_spawn(proxy->strand_, proxy->from_client(), asio::detached);
    asio::co_spawn(proxy->strand_, proxy->from_server(), asio::detached);
    return proxy;
  }

  // Where the client connects to.
  std::uint16_t port() const { return client_side_.local_endpoint().port(); }

  // Sends what was held on, and from now on lets everything through.
  void release() {
    asio::post(strand_, [self = shared_from_this()] {
      self->open_ = true;
      for (const auto& datagram : self->held_) self->server_side_.send(asio::buffer(datagram));
      self->held_.clear();
    });
  }

  // Ends the relay; its sockets close once its tasks have seen it.
  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      self->client_side_.close();
      self->server_side_.close();
    });
  }

 private:
  FirstFlightProxy(const asio::any_io_executor& executor, std::uint16_t server_port)
      : strand_(asio::make_strand(executor)),
        client_side_(strand_, {asio::ip::address_v4::loopback(), 0}),
        server_side_(strand_, {asio::ip::address_v4::loopback(), 0}) {
    server_side_.connect({asio::ip::address_v4::loopback(), server_port});
  }

  asio::awaitable<void> from_client() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      asio::ip::udp::endpoint sender;
      auto [ec, n] = co_await client_side_.async_receive_from(asio::buffer(buffer), sender,
                                                              asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      client_ = sender;
      std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (open_ || !first_forwarded_) {
        first_forwarded_ = true;
        server_side_.send(asio::buffer(datagram));
      } else {
        held_.push_back(std::move(datagram));
      }
    }
  }

  asio::awaitable<void> from_server() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto [ec, n] =
          co_await server_side_.async_receive(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      client_side_.send_to(asio::buffer(buffer.data(), n), client_);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket client_side_;
  asio::ip::udp::socket server_side_;
  asio::ip::udp::endpoint client_;
  bool first_forwarded_ = false;
  bool open_ = false;
  std::vector<std::vector<std::uint8_t>> held_;
};

// An accept of the server's application, run on the loop: `handed` turns true once it
// has completed, `result` holds what it gave.
template <class T>
struct WatchedAccept {
  std::shared_ptr<std::atomic<bool>> handed;
  std::future<T> result;
};

template <class T>
WatchedAccept<T> watch_accept(const asio::any_io_executor& executor, asio::awaitable<T> accept) {
  auto handed = std::make_shared<std::atomic<bool>>(false);
  auto run = [handed, accept = std::move(accept)]() mutable -> asio::awaitable<T> {
    T value = co_await std::move(accept);
    *handed = true;
    co_return value;
  };
  return {handed, asio::co_spawn(executor, std::move(run), asio::use_future)};
}

}  // namespace bm::test
