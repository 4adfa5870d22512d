// What a client sends as its handshake completes: its first stream data travels with its
// Finished, not in a write of its own behind it.
#include <gtest/gtest.h>

#include "quic/finished_gate.h"
#include "quic_fixture.h"

namespace bm::test {
namespace {

using asio::awaitable;

TEST(PostHandshakeFlight, stream_data_written_as_the_handshake_completes_leaves_with_the_finished) {
  Loop loop;
  Pki pki;
  // The server gives up soon after the client stops being heard, so a byte that did not
  // travel with the Finished ends the test as a failed read.
  quic::TransportSettings transport;
  transport.idle_timeout = std::chrono::seconds(2);
  auto server = make_server(loop, pki, &transport);
  auto client = make_client(loop, client_credentials(pki.client_material()));
  auto gate = FinishedGate::start(loop.executor(), port_of(server));
  const std::vector<std::uint8_t> request = {0x42};

  auto client_side = loop.run([&]() -> awaitable<Result<quic::Connection>> {
    // Resumed by the handshake's completion, before the Finished has been written.
    auto connection = co_await client->connect(kServerUuid, gate->port(), quic::ConnectedWhen::Completed);
    if (!connection) co_return connection;
    auto stream = co_await connection->open_uni();
    EXPECT_TRUE(stream) << stream.error().message;
    if (stream) {
      EXPECT_TRUE(co_await stream->write(request));
    }
    co_return connection;
  });
  ASSERT_TRUE(client_side) << client_side.error().message;

  auto received = loop.run([&]() -> awaitable<std::vector<std::uint8_t>> {
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted) << accepted.error().message;
    if (!accepted) co_return std::vector<std::uint8_t>{};
    auto stream = co_await accepted->accept_uni();
    EXPECT_TRUE(stream) << stream.error().message;
    if (!stream) co_return std::vector<std::uint8_t>{};
    co_return co_await read_exactly(*stream, request.size());
  });
  EXPECT_EQ(received, request);
  gate->stop();
}

}  // namespace
}  // namespace bm::test
