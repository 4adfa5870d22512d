// Mutual TLS over real loopback QUIC connections: who is let in and what each side
// learns about the other.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/x509.h"
#include "quic_fixture.h"
#include "support/child_process.h"

namespace bm::test {
namespace {

using asio::awaitable;

TEST(MutualTls, accepts_client_under_the_ca_and_both_sides_see_the_peer_names) {
  Loop loop;
  Pki pki;
  auto server = make_server(loop, pki);
  // An unusable CA block beside the good one is skipped, not fatal.
  auto material = pki.client_material();
  material.ca_cert_pem = "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n" + material.ca_cert_pem;
  auto client = make_client(loop, client_credentials(material));
  auto port = port_of(server);

  auto [client_side, server_side] = loop.run([&]() -> awaitable<std::pair<quic::Connection, quic::Connection>> {
    auto connection = co_await client->connect(kServerUuid, port);
    EXPECT_TRUE(connection) << connection.error().message;
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted) << accepted.error().message;
    co_return std::pair{*connection, *accepted};
  });

  EXPECT_EQ(agent::peer_certificate_dns_names(server_side), std::vector<std::string>{kClientUuid});
  EXPECT_TRUE(agent::peer_is_expected_end(agent::peer_certificate_dns_names(server_side), kClientUuid));
  EXPECT_EQ(agent::peer_certificate_dns_names(client_side), std::vector<std::string>{kServerUuid});
  EXPECT_EQ(server_side.server_name(), kServerUuid);
  EXPECT_EQ(server_side.alpn(), "h3");
  EXPECT_EQ(client_side.alpn(), "h3");
}

struct RefusalCase {
  const char* name;
  // Builds the client's credentials from the shared PKI and a foreign CA.
  std::function<std::shared_ptr<const quic::ClientCredentials>(const Pki&, const TestCa&)> credentials;
  std::string server_name;
  // Which side refused, and why.
  std::string want_error;
};

TEST(MutualTls, refuses_handshakes_that_fail_a_check) {
  const std::vector<RefusalCase> cases = {
      {"client certificate from a foreign CA",
       [](const Pki& pki, const TestCa& foreign) {
         auto stranger = foreign.issue("stranger", with_dns({kClientUuid}));
         return client_credentials({stranger.cert_pem, stranger.key_pem, pki.ca.cert_pem()});
       },
       // The server names no CA in its request, so the foreign certificate is sent
       // and refused by verification, not withheld.
       kServerUuid, "peer sent TLS alert: Certificate is bad"},
      {"client without a certificate",
       [](const Pki& pki, const TestCa&) {
         quic::ClientTlsOptions options;
         options.trust_anchors = *agent::trust_anchors_from_pem(pki.ca.cert_pem());
         return *quic::ClientCredentials::create(options);
       },
       kServerUuid, "peer sent TLS alert: Certificate is required"},
      {"server name that the server certificate does not carry",
       [](const Pki& pki, const TestCa&) { return client_credentials(pki.client_material()); },
       "11111111-2222-4333-8444-555555555555", "TLS handshake failed (Certificate is bad)"},
      {"server certificate not under the client's CA",
       [](const Pki& pki, const TestCa& foreign) {
         return client_credentials({pki.client.cert_pem, pki.client.key_pem, foreign.cert_pem()});
       },
       kServerUuid, "TLS handshake failed (Certificate is bad)"},
  };
  Loop loop;
  Pki pki;
  TestCa foreign("Foreign CA");
  auto server = make_server(loop, pki);
  for (const auto& c : cases) {
    for (auto when : {quic::ConnectedWhen::Confirmed, quic::ConnectedWhen::Completed}) {
      SCOPED_TRACE(fmt::format("{}, connected when {}", c.name,
                               when == quic::ConnectedWhen::Confirmed ? "confirmed" : "completed"));
      auto client = make_client(loop, c.credentials(pki, foreign));
      // Connected at completion, a client learns of the server's refusal only after its
      // connect: then the connection ends with the reason.
      auto error = loop.run([&]() -> awaitable<std::optional<std::string>> {
        auto connection = co_await client->connect(c.server_name, port_of(server), when);
        if (!connection) co_return connection.error().message;
        if (when == quic::ConnectedWhen::Confirmed) co_return std::nullopt;
        co_return (co_await connection->closed()).text();
      });
      ASSERT_TRUE(error) << "handshake was accepted";
      EXPECT_NE(error->find(c.want_error), std::string::npos) << *error;
    }
  }
  // None of the refused clients reached the server's accept queue; a good one does.
  auto good = make_client(loop, client_credentials(pki.client_material()));
  auto names = loop.run([&]() -> awaitable<std::vector<std::string>> {
    auto connection = co_await good->connect(kServerUuid, port_of(server));
    EXPECT_TRUE(connection);
    auto accepted = co_await server->accept();
    co_return accepted ? agent::peer_certificate_dns_names(*accepted) : std::vector<std::string>{};
  });
  EXPECT_EQ(names, std::vector<std::string>{kClientUuid});
}

TEST(MutualTls, connect_to_a_silent_port_fails_after_the_handshake_time_out) {
  Loop loop;
  Pki pki;
  quic::TransportSettings transport;
  transport.handshake_timeout = std::chrono::milliseconds(500);
  auto client = make_client(loop, client_credentials(pki.client_material()), transport);
  // Nothing listens there, so nothing ever answers.
  auto port = static_cast<std::uint16_t>(free_udp_port());
  auto result = loop.run([&]() -> awaitable<Result<quic::Connection>> {
    co_return co_await client->connect(kServerUuid, port);
  });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
}

TEST(MutualTls, server_config_refuses_a_key_that_does_not_match_the_certificate) {
  Pki pki;
  auto material = pki.server_material();
  material.private_key_pem = pki.client.key_pem;
  auto config = agent::make_server_config(material);
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message.find("key"), std::string::npos) << config.error().message;
}

}  // namespace
}  // namespace bm::test
