// Our server's SETTINGS travel with its first handshake flight: a client knows the server
// speaks WebTransport when its own handshake completes, and sends its session request
// with its Finished instead of a round trip later.
#include <gtest/gtest.h>

#include "quic/first_flight_proxy.h"
#include "webtransport/http3_connection.h"
#include "webtransport/session_fixture.h"

namespace bm::webtransport::test {
namespace {

using asio::awaitable;

TEST(FirstFlightSettings, client_has_the_server_settings_before_the_server_hears_its_finished) {
  Loop loop;
  Pki pki;
  auto server = make_wt_server(loop, pki);
  auto proxy = bm::test::FirstFlightProxy::start(loop.executor(), server->local_endpoint()->port());
  auto client = bm::test::make_client(loop, bm::test::client_credentials(pki.client_material()));
  auto handed_out = [](std::shared_ptr<Server> endpoint) -> awaitable<Result<quic::Connection>> {
    auto connection = co_await endpoint->accept();
    if (!connection) co_return std::unexpected(connection.error());
    co_return connection->connection();
  };
  auto accepting = bm::test::watch_accept(loop.executor(), handed_out(server));

  auto settings = loop.run([&]() -> awaitable<Result<Settings>> {
    auto connection = co_await client->connect(bm::test::kServerUuid, proxy->port(), quic::ConnectedWhen::Completed);
    if (!connection) co_return std::unexpected(connection.error());
    auto h3 = co_await Http3Connection::start(*connection, Role::kClient);
    if (!h3) co_return std::unexpected(h3.error());
    co_return co_await (*h3)->peer_settings();
  });
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_TRUE(supports_webtransport(*settings));
  // Only the handshake's end hands the connection to the server's application.
  EXPECT_FALSE(accepting.handed->load());

  proxy->release();
  auto connection = accepting.result.get();
  EXPECT_TRUE(connection) << connection.error().message;
  proxy->stop();
}

}  // namespace
}  // namespace bm::webtransport::test
