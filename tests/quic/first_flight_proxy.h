#pragma once
// A UDP relay on loopback between one QUIC client and a server that lets through the
// client's first datagram (its Initial) and everything the server sends, and holds what
// the client sends later until release(). Until then the server never hears the
// client's Finished: all it can send is its first flight and repeats of it.
#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "quic/udp_relay.h"

namespace bm::test {

class FirstFlightProxy : public UdpRelay {
 public:
  static std::shared_ptr<FirstFlightProxy> start(const asio::any_io_executor& executor, std::uint16_t server_port) {
    return launch(std::shared_ptr<FirstFlightProxy>(new FirstFlightProxy(executor, server_port)));
  }

  // Sends what was held on, and from now on lets everything through.
  void release() {
    on_strand([this] {
      open_ = true;
      for (const auto& datagram : held_) to_server(datagram);
      held_.clear();
    });
  }

 private:
  using UdpRelay::UdpRelay;

  void from_client(Datagram datagram) override {
    if (open_ || !first_forwarded_) {
      first_forwarded_ = true;
      to_server(datagram);
    } else {
      held_.push_back(std::move(datagram));
    }
  }

  bool first_forwarded_ = false;
  bool open_ = false;
  std::vector<Datagram> held_;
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
