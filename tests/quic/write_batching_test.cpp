// Stream bytes written from several handlers that are ready together leave together:
// one packet for all of them, not a packet and a send each; a close that follows them
// does not overtake them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "common/strand.h"
#include "quic_fixture.h"
#include "udp_relay.h"

namespace bm::test {
namespace {

using asio::awaitable;

// Once watching, counts the client's datagrams big enough to carry stream bytes
// (acknowledgements alone are smaller).
class CountingRelay : public UdpRelay {
 public:
  static std::shared_ptr<CountingRelay> start(const asio::any_io_executor& executor, std::uint16_t server_port,
                                              std::size_t least) {
    return launch(std::shared_ptr<CountingRelay>(new CountingRelay(executor, server_port, least)));
  }

  void watch() { watching_ = true; }
  int counted() const { return counted_; }

 private:
  CountingRelay(const asio::any_io_executor& executor, std::uint16_t server_port, std::size_t least)
      : UdpRelay(executor, server_port), least_(least) {}

  void from_client(Datagram datagram) override {
    if (watching_ && datagram.size() >= least_) ++counted_;
    to_server(datagram);
  }

  std::atomic<bool> watching_{false};
  std::atomic<int> counted_{0};
  const std::size_t least_;
};

// A client with its tasks on `strand` connected to the server through a counting relay,
// with `count` streams that the server has accepted.
struct Link {
  std::shared_ptr<quic::ServerEndpoint> server;
  std::shared_ptr<quic::ClientEndpoint> client;
  std::shared_ptr<CountingRelay> relay;
  quic::Connection client_side, server_side;
  std::vector<quic::Stream> sent, received;
};

Link connect_through_relay(Loop& loop, const Pki& pki, const Strand& strand, std::size_t count, std::size_t least) {
  Link link;
  link.server = make_server(loop, pki);
  link.client = make_client(loop, client_credentials(pki.client_material()), {}, strand);
  link.relay = CountingRelay::start(loop.executor(), port_of(link.server), least);
  const std::vector<std::uint8_t> first{1};
  loop.run([&]() -> awaitable<void> {
    auto connection = co_await link.client->connect(kServerUuid, link.relay->port());
    EXPECT_TRUE(connection) << connection.error().message;
    auto accepted = co_await link.server->accept();
    EXPECT_TRUE(accepted) << accepted.error().message;
    if (!connection || !accepted) co_return;
    link.client_side = *connection;
    link.server_side = *accepted;
    // Each stream carries a first byte, so the server knows them all before the count.
    for (std::size_t i = 0; i < count; ++i) {
      auto stream = co_await connection->open_bi();
      EXPECT_TRUE(stream) << stream.error().message;
      if (!stream) co_return;
      EXPECT_TRUE(co_await stream->write(first));
      auto incoming = co_await accepted->accept_bi();
      EXPECT_TRUE(incoming) << incoming.error().message;
      if (!incoming) co_return;
      EXPECT_EQ(co_await read_exactly(*incoming, first.size()), first);
      link.sent.push_back(*stream);
      link.received.push_back(*incoming);
    }
  });
  return link;
}

TEST(WriteBatching, writes_of_handlers_ready_together_share_one_packet) {
  constexpr std::size_t kStreams = 8;
  const std::vector<std::uint8_t> piece(100, 0x3c);
  Loop loop;
  Pki pki;
  Strand strand = strand_on(loop.executor());
  Link link = connect_through_relay(loop, pki, strand, kStreams, piece.size());
  ASSERT_EQ(link.received.size(), kStreams);

  link.relay->watch();
  // One task per stream, all queued on the strand before the first of them runs.
  std::promise<void> queued;
  asio::post(strand, [&] {
    for (quic::Stream stream : link.sent) {
      asio::co_spawn(strand, [stream, &piece]() mutable -> awaitable<void> {
        EXPECT_TRUE(co_await stream.write(piece));
      }, asio::detached);
    }
    queued.set_value();
  });
  queued.get_future().wait();
  loop.run([&]() -> awaitable<void> {
    for (quic::Stream stream : link.received) EXPECT_EQ(co_await read_exactly(stream, piece.size()), piece);
  });

  // An acknowledgement falling due meanwhile may send what was written up to then.
  EXPECT_LE(link.relay->counted(), 2) << "each write left in a packet of its own";
  link.relay->stop();
}

TEST(WriteBatching, a_close_right_after_a_write_sends_the_write_first) {
  const std::vector<std::uint8_t> piece(100, 0x3c);
  Loop loop;
  Pki pki;
  Strand strand = strand_on(loop.executor());
  Link link = connect_through_relay(loop, pki, strand, 1, piece.size());
  ASSERT_EQ(link.received.size(), 1u);

  link.relay->watch();
  // On the strand the write starts in place, and the close follows it there, ahead of
  // the turn the written bytes wait for.
  asio::post(strand, [&] {
    asio::co_spawn(strand, [stream = link.sent.front(), &piece]() mutable -> awaitable<void> {
      co_await stream.write(piece);
    }, asio::detached);
    link.client_side.close(0, "done");
  });
  // The relay passes datagrams on in order: the close reaches the server after the
  // datagram with the bytes, when there is one.
  loop.run([&]() -> awaitable<void> { co_await link.server_side.closed(); });

  EXPECT_EQ(link.relay->counted(), 1) << "the close went out without the bytes written before it";
  link.relay->stop();
}

}  // namespace
}  // namespace bm::test
