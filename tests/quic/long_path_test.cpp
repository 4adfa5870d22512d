// A connection regains its pace when its path's round trip grows after the handshake: a
// transfer then moves about as much per round trip as on a connection made on the long
// path from the start, not the few packets that a lowest round trip kept from the short
// path would allow.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "quic_fixture.h"
#include "udp_relay.h"

namespace bm::test {
namespace {

using asio::awaitable;
using std::chrono::steady_clock;

// Holds every datagram for the delay set at the time it arrives, each way, in order.
class DelayingRelay : public UdpRelay {
 public:
  static std::shared_ptr<DelayingRelay> start(const asio::any_io_executor& executor, std::uint16_t server_port) {
    return launch(std::shared_ptr<DelayingRelay>(new DelayingRelay(executor, server_port)));
  }

  void set_delay(std::chrono::milliseconds delay) {
    on_strand([this, delay] { delay_ = delay; });
  }

 private:
  struct Held {
    steady_clock::time_point due;
    bool to_server;
    Datagram datagram;
  };

  DelayingRelay(const asio::any_io_executor& executor, std::uint16_t server_port)
      : UdpRelay(executor, server_port), timer_(strand()) {}

  void from_client(Datagram datagram) override { hold(true, std::move(datagram)); }
  void from_server(Datagram datagram) override { hold(false, std::move(datagram)); }

  void hold(bool to_server, Datagram datagram) {
    if (delay_.count() == 0 && held_.empty()) return pass(to_server, datagram);
    held_.push_back({steady_clock::now() + delay_, to_server, std::move(datagram)});
    if (held_.size() == 1) arm();
  }

  void pass(bool to_server, const Datagram& datagram) { to_server ? this->to_server(datagram) : to_client(datagram); }

  void arm() {
    timer_.expires_at(held_.front().due);
    timer_.async_wait([self = shared_from_this(), this](const std::error_code& ec) {
      if (ec) return;
      while (!held_.empty() && held_.front().due <= steady_clock::now()) {
        pass(held_.front().to_server, held_.front().datagram);
        held_.pop_front();
      }
      if (!held_.empty()) arm();
    });
  }

  asio::steady_timer timer_;
  std::chrono::milliseconds delay_{0};
  std::deque<Held> held_;
};

constexpr auto kOneWay = std::chrono::milliseconds(25);
constexpr auto kRoundTrip = 2 * kOneWay;
constexpr std::size_t kTransfer = 3 << 20;
// How long the congestion controller keeps the lowest round trip it has seen: the short
// path's is forgotten once the long path has lasted this long.
constexpr auto kLowestRoundTripKept = std::chrono::seconds(11);

// Bytes a transfer of kTransfer moved per round trip of the long path. With
// `grow_after_handshake` the connection is made and used on an undelayed path first, and
// the transfer starts once the path has been long for a while.
double bytes_per_round_trip(bool grow_after_handshake) {
  Loop loop;
  Pki pki;
  auto server = make_server(loop, pki);
  auto client = make_client(loop, client_credentials(pki.client_material()));
  auto relay = DelayingRelay::start(loop.executor(), port_of(server));
  if (!grow_after_handshake) relay->set_delay(kOneWay);
  auto seconds = loop.run(
      [&]() -> awaitable<double> {
        auto connection = co_await client->connect(kServerUuid, relay->port());
        auto accepted = co_await server->accept();
        EXPECT_TRUE(connection && accepted);
        if (!connection || !accepted) co_return 0;
        auto sent = co_await connection->open_bi();
        EXPECT_TRUE(sent);
        if (!sent) co_return 0;
        // Some bytes both ways on the path as it is at first.
        const std::vector<std::uint8_t> request(64 * 1024, 0x11);
        EXPECT_TRUE(co_await sent->write(request));
        auto received = co_await accepted->accept_bi();
        EXPECT_TRUE(received);
        if (!received) co_return 0;
        EXPECT_EQ((co_await read_exactly(*received, request.size())).size(), request.size());
        EXPECT_TRUE(co_await received->write(request));
        EXPECT_EQ((co_await read_exactly(*sent, request.size())).size(), request.size());
        if (grow_after_handshake) {
          relay->set_delay(kOneWay);
          asio::steady_timer long_for_a_while(co_await asio::this_coro::executor, kLowestRoundTripKept);
          co_await long_for_a_while.async_wait(asio::use_awaitable);
        }

        const std::vector<std::uint8_t> payload(kTransfer, 0x22);
        auto started = steady_clock::now();
        auto writer = [&]() -> awaitable<void> { EXPECT_TRUE(co_await sent->write(payload)); };
        asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
        auto arrived = co_await read_exactly(*received, payload.size());
        EXPECT_EQ(arrived.size(), payload.size());
        co_return std::chrono::duration<double>(steady_clock::now() - started).count();
      },
      std::chrono::seconds(120));
  relay->stop();
  if (seconds <= 0) return 0;
  return static_cast<double>(kTransfer) / (seconds / std::chrono::duration<double>(kRoundTrip).count());
}

TEST(LongPath, a_round_trip_grown_after_the_handshake_costs_no_more_than_one_there_from_the_start) {
  double from_start = bytes_per_round_trip(false);
  double grown_after = bytes_per_round_trip(true);
  RecordProperty("bytes_per_round_trip_from_start", static_cast<int>(from_start));
  RecordProperty("bytes_per_round_trip_grown_after", static_cast<int>(grown_after));
  // The stream's send window allows 256 KiB per round trip; a connection stuck at the
  // short path's congestion window would move a few dozen kilobytes.
  EXPECT_GT(from_start, 100'000.0);
  EXPECT_GT(grown_after, 100'000.0) << "from the start: " << from_start << " bytes per round trip";
  EXPECT_GT(grown_after, from_start / 2) << "from the start: " << from_start << " bytes per round trip";
}

}  // namespace
}  // namespace bm::test
