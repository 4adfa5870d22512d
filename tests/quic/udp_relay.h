#pragma once
// A UDP relay on loopback between one QUIC client and its server. Each datagram goes
// through a hook that a test's relay overrides to hold, drop or pass it on.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace bm::test {

class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  using Datagram = std::vector<std::uint8_t>;

  virtual ~UdpRelay() = default;

  // Where the client connects to.
  std::uint16_t port() const { return client_side_.local_endpoint().port(); }

  // From now on the client's datagrams go to the server at `server_port`, and what that
  // one sends comes back: as if the first server had been replaced at its address.
  void retarget(std::uint16_t server_port) {
    on_strand([self = shared_from_this(), server_port] {
      self->server_side_.connect({asio::ip::address_v4::loopback(), server_port});
    });
  }

  // Ends the relay; its sockets close once its tasks have seen it.
  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      self->client_side_.close();
      self->server_side_.close();
    });
  }

  // Returns once what the relay was given before (a stop, say) has run.
  asio::awaitable<void> settled() { co_await asio::post(strand_, asio::use_awaitable); }

 protected:
  UdpRelay(const asio::any_io_executor& executor, std::uint16_t server_port)
      : strand_(asio::make_strand(executor)),
        client_side_(strand_, {asio::ip::address_v4::loopback(), 0}),
        server_side_(strand_, {asio::ip::address_v4::loopback(), 0}) {
    server_side_.connect({asio::ip::address_v4::loopback(), server_port});
  }

  // Starts relaying for a relay made by a subclass.
  template <class Relay>
  static std::shared_ptr<Relay> launch(std::shared_ptr<Relay> relay) {
    asio::co_spawn(relay->strand_, relay->read_client(), asio::detached);
    asio::co_spawn(relay->strand_, relay->read_server(), asio::detached);
    return relay;
  }

  // Hooks for each datagram, on the relay's strand; both pass it on unless overridden.
  virtual void from_client(Datagram datagram) { to_server(datagram); }
  virtual void from_server(Datagram datagram) { to_client(datagram); }

  // A datagram that cannot be sent (a held one after the relay stopped, a refused one)
  // is lost, as on a real path.
  void to_server(const Datagram& datagram) {
    std::error_code lost;
    server_side_.send(asio::buffer(datagram), 0, lost);
  }
  void to_client(const Datagram& datagram) {
    std::error_code lost;
    client_side_.send_to(asio::buffer(datagram), client_, 0, lost);
  }

  // The strand the hooks run on, for timers of a subclass.
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // Runs action on the relay's strand, where the hooks run.
  template <class Action>
  void on_strand(Action action) {
    asio::post(strand_, [self = shared_from_this(), action = std::move(action)] { action(); });
  }

 private:
  asio::awaitable<void> read_client() {
    auto self = shared_from_this();
    Datagram buffer(65536);
    for (;;) {
      asio::ip::udp::endpoint sender;
      auto [ec, n] = co_await client_side_.async_receive_from(asio::buffer(buffer), sender,
                                                              asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      client_ = sender;
      from_client(Datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }

  asio::awaitable<void> read_server() {
    auto self = shared_from_this();
    Datagram buffer(65536);
    for (;;) {
      auto [ec, n] =
          co_await server_side_.async_receive(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      from_server(Datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket client_side_;
  asio::ip::udp::socket server_side_;
  asio::ip::udp::endpoint client_;
};

// Drops what the server sends while muted: what it sent then must be sent again.
class MutingRelay : public UdpRelay {
 public:
  static std::shared_ptr<MutingRelay> start(const asio::any_io_executor& executor, std::uint16_t server_port) {
    return launch(std::shared_ptr<MutingRelay>(new MutingRelay(executor, server_port)));
  }

  // Takes effect at once, also for a datagram already on its way through the relay.
  void mute() { muted_ = true; }
  void unmute() { muted_ = false; }

 private:
  using UdpRelay::UdpRelay;
  void from_server(Datagram datagram) override {
    if (!muted_) to_client(datagram);
  }
  std::atomic<bool> muted_{false};
};

}  // namespace bm::test
