// What a server sends before the client has finished the handshake: the first-flight
// stream, and that nothing reaches the server's application before the handshake is done.
#include <gtest/gtest.h>

#include "first_flight_proxy.h"
#include "quic_fixture.h"

namespace bm::test {
namespace {

using asio::awaitable;

const std::vector<std::uint8_t> kFirstFlight = {0x00, 0x04, 0x02, 0x33, 0x01};

std::shared_ptr<quic::ServerEndpoint> make_first_flight_server(Loop& loop, const Pki& pki) {
  auto config = agent::make_server_config(pki.server_material());
  EXPECT_TRUE(config) << config.error().message;
  config->first_flight_uni_stream = kFirstFlight;
  auto server = quic::ServerEndpoint::create(loop.executor(), *config);
  EXPECT_TRUE(server) << server.error().message;
  return *server;
}

TEST(FirstFlight, stream_reaches_a_client_whose_finished_the_server_has_not_heard) {
  Loop loop;
  Pki pki;
  auto server = make_first_flight_server(loop, pki);
  auto client = make_client(loop, client_credentials(pki.client_material()));
  auto proxy = FirstFlightProxy::start(loop.executor(), port_of(server));

  auto accepting = watch_accept(loop.executor(), server->accept());

  struct ClientSide {
    quic::Connection connection;
    quic::Stream first_flight;
  };
  auto client_side = loop.run([&]() -> awaitable<ClientSide> {
    // The server is authenticated by its first flight, so the client's handshake is
    // complete although the server has heard nothing but the client's Initial.
    auto connection = co_await client->connect(kServerUuid, proxy->port(), quic::ConnectedWhen::Completed);
    EXPECT_TRUE(connection) << connection.error().message;
    if (!connection) co_return ClientSide{};
    auto stream = co_await connection->accept_uni();
    EXPECT_TRUE(stream) << stream.error().message;
    if (!stream) co_return ClientSide{*connection, {}};
    EXPECT_EQ(co_await read_exactly(*stream, kFirstFlight.size()), kFirstFlight);
    co_return ClientSide{*connection, *stream};
  });
  ASSERT_TRUE(client_side.first_flight);
  // The client has not been authenticated: the server's application has nothing yet.
  EXPECT_FALSE(accepting.handed->load());

  proxy->release();
  auto server_side = accepting.result.get();
  ASSERT_TRUE(server_side) << server_side.error().message;
  auto stream = server_side->take_first_flight_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream.id(), client_side.first_flight.id());
  EXPECT_FALSE(server_side->take_first_flight_stream()) << "the stream is handed out once";

  // From then on it is an ordinary stream of the connection.
  auto rest = loop.run([&]() -> awaitable<std::vector<std::uint8_t>> {
    const std::vector<std::uint8_t> more = {0xaa, 0xbb};
    EXPECT_TRUE(co_await stream.write(more));
    EXPECT_TRUE(co_await stream.finish());
    co_return co_await read_exactly(client_side.first_flight, 3);
  });
  EXPECT_EQ(rest, (std::vector<std::uint8_t>{0xaa, 0xbb}));
  proxy->stop();
}

TEST(FirstFlight, without_bytes_configured_the_server_opens_no_stream) {
  Loop loop;
  Pki pki;
  auto server = make_server(loop, pki);
  auto client = make_client(loop, client_credentials(pki.client_material()));
  auto taken = loop.run([&]() -> awaitable<bool> {
    auto connection = co_await client->connect(kServerUuid, port_of(server));
    EXPECT_TRUE(connection) << connection.error().message;
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted) << accepted.error().message;
    co_return accepted && static_cast<bool>(accepted->take_first_flight_stream());
  });
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace bm::test
