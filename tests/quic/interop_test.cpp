// Handshakes with QUIC programs not written here (Debian's HTTP/3 example client and
// server over GnuTLS), in both directions, with mutual TLS.
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quic_fixture.h"
#include "support/child_process.h"

namespace bm::test {
namespace {

using asio::awaitable;
using namespace std::chrono_literals;

constexpr const char* kForeignClient = "/usr/bin/gtlsclient";
constexpr const char* kForeignServer = "/usr/sbin/gtlsserver";
constexpr std::uint8_t kHttp3ControlStreamType = 0x00;

// The key exchange groups the foreign side offers: its own default, and one group only
// that is not our first choice, which we must still agree on.
const std::vector<std::string> kForeignGroups = {
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1",
    "-GROUP-ALL:+GROUP-SECP256R1",
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first byte of the next unidirectional stream the peer opens: an HTTP/3 peer
// opens its control stream at once.
awaitable<int> first_uni_stream_type(quic::Connection connection) {
  auto stream = co_await connection.accept_uni();
  if (!stream) co_return -1;
  std::uint8_t type = 0xff;
  auto n = co_await stream->read_some(std::span(&type, 1));
  co_return n && *n == 1 ? type : -1;
}

TEST(Interop, foreign_client_completes_a_mutual_tls_handshake_with_our_server) {
  Loop loop;
  Pki pki;
  auto server = make_server(loop, pki);
  std::string key = write_temp_file("interop-client.key", pki.client.key_pem);
  std::string cert = write_temp_file("interop-client.crt", pki.client.cert_pem);
  for (const auto& groups : kForeignGroups) {
    SCOPED_TRACE(groups);
    std::string log = write_temp_file("interop-client.log", "");
    ChildProcess client({kForeignClient, "--quiet", "--timeout=5s", "--exit-on-all-streams-close",
                         "--sni=" + std::string(kServerUuid), "--key=" + key, "--cert=" + cert, "--groups=" + groups,
                         "127.0.0.1", std::to_string(port_of(server)), "https://" + std::string(kServerUuid) + "/"},
                        log);
    ASSERT_TRUE(client.started());
    auto [names, alpn, type] = loop.run([&]() -> awaitable<std::tuple<std::vector<std::string>, std::string, int>> {
      auto connection = co_await server->accept();
      if (!connection) co_return std::tuple{std::vector<std::string>{}, connection.error().message, -1};
      int stream_type = co_await first_uni_stream_type(*connection);
      connection->close(0x100, "");  // HTTP/3 "no error"
      co_return std::tuple{agent::peer_certificate_dns_names(*connection), connection->alpn(), stream_type};
    });
    EXPECT_EQ(names, std::vector<std::string>{kClientUuid});
    EXPECT_EQ(alpn, "h3");
    EXPECT_EQ(type, kHttp3ControlStreamType);
    client.wait_for_exit(5000);
    SCOPED_TRACE(read_file(log));
  }
}

TEST(Interop, our_client_completes_a_mutual_tls_handshake_with_a_foreign_server) {
  Loop loop;
  Pki pki;
  std::string key = write_temp_file("interop-server.key", pki.server.key_pem);
  std::string cert = write_temp_file("interop-server.crt", pki.server.cert_pem);
  // An inner session's client sends a key share for its first group only: a server that
  // does not take that group asks again for another.
  auto inner = agent::make_inner_session_client_config(pki.client_material());
  ASSERT_TRUE(inner) << inner.error().message;
  std::vector<std::shared_ptr<quic::ClientEndpoint>> clients = {
      make_client(loop, client_credentials(pki.client_material())), make_client(loop, *inner)};
  for (std::size_t kind = 0; kind < clients.size() * kForeignGroups.size(); ++kind) {
    const auto& client = clients[kind / kForeignGroups.size()];
    const auto& groups = kForeignGroups[kind % kForeignGroups.size()];
    SCOPED_TRACE(groups + (client == clients.back() ? " (inner session client)" : ""));
    std::string log = write_temp_file("interop-server.log", "");
    auto port = free_udp_port();
    ChildProcess foreign({kForeignServer, "--quiet", "--verify-client", "--groups=" + groups, "127.0.0.1",
                          std::to_string(port), key, cert},
                         log);
    ASSERT_TRUE(foreign.started());
    auto [names, alpn, type] = loop.run([&]() -> awaitable<std::tuple<std::vector<std::string>, std::string, int>> {
      // The server may still be starting: try a few times.
      Result<quic::Connection> connection = fail("not tried");
      for (int attempt = 0; attempt < 20 && !connection; ++attempt) {
        connection = co_await client->connect(kServerUuid, port);
        if (!connection) {
          asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      }
      if (!connection) co_return std::tuple{std::vector<std::string>{}, connection.error().message, -1};
      int stream_type = co_await first_uni_stream_type(*connection);
      connection->close(0x100, "");
      co_return std::tuple{agent::peer_certificate_dns_names(*connection), connection->alpn(), stream_type};
    });
    SCOPED_TRACE(read_file(log));
    EXPECT_EQ(names, std::vector<std::string>{kServerUuid});
    EXPECT_EQ(alpn, "h3");
    EXPECT_EQ(type, kHttp3ControlStreamType);
  }
}

}  // namespace
}  // namespace bm::test
