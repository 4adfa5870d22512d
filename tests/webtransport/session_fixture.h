#pragma once
// A WebTransport server and client on loopback with the test PKI, and the small
// coroutines the session tests share.
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "quic/quic_fixture.h"
#include "webtransport/client.h"
#include "webtransport/server.h"

namespace bm::webtransport::test {

using bm::test::Loop;
using bm::test::Pki;

// Datagrams travel only when the transport offers them; the agent's settings do not.
inline constexpr std::uint64_t kDatagramFrameSize = 65536;

inline std::shared_ptr<Server> make_wt_server(Loop& loop, const Pki& pki, bool datagrams = false) {
  auto config = agent::make_server_config(pki.server_material());
  EXPECT_TRUE(config) << config.error().message;
  if (datagrams) config->transport.max_datagram_frame_size = kDatagramFrameSize;
  auto server = Server::create(loop.executor(), *config);
  EXPECT_TRUE(server) << server.error().message;
  return *server;
}

inline std::shared_ptr<Client> make_wt_client(Loop& loop, const Pki& pki, bool datagrams = false) {
  quic::ClientConfig config;
  if (datagrams) config.transport.max_datagram_frame_size = kDatagramFrameSize;
  config.tls = bm::test::client_credentials(pki.client_material());
  config.resolver = bm::test::loopback_resolver();
  auto client = Client::create(loop.executor(), config);
  EXPECT_TRUE(client) << client.error().message;
  return *client;
}

inline std::string url_of(const std::shared_ptr<Server>& server, const std::string& path = "/session") {
  return "https://" + std::string(bm::test::kServerUuid) + ":" + std::to_string(server->local_endpoint()->port()) +
         path;
}

// Reads until the peer finishes the stream.
asio::awaitable<Result<Bytes>> read_all(Stream stream);

// Sends back everything the peer sends, then finishes.
asio::awaitable<void> echo(Stream stream);

// The server side of most tests: accepts one session request and the session.
asio::awaitable<Result<Session>> accept_one(std::shared_ptr<Server> server);

struct SessionPair {
  Session client;
  Session server;
};

// A loop, a PKI, our server and our client; open() connects one session between them.
struct LoopbackPeers {
  explicit LoopbackPeers(bool datagrams = false)
      : server(make_wt_server(loop, pki, datagrams)), client(make_wt_client(loop, pki, datagrams)) {}

  Loop loop;
  Pki pki;
  std::shared_ptr<Server> server;
  std::shared_ptr<Client> client;

  SessionPair open() {
    return loop.run([this]() -> asio::awaitable<SessionPair> {
      auto accepted = asio::co_spawn(loop.executor(), accept_one(server), asio::use_future);
      auto connected = co_await client->connect(url_of(server));
      EXPECT_TRUE(connected) << connected.error().message;
      auto server_session = accepted.get();
      EXPECT_TRUE(server_session) << server_session.error().message;
      co_return SessionPair{*connected, *server_session};
    });
  }
};

}  // namespace bm::webtransport::test
