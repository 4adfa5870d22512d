// Inner-session clients resume their next connection to a server by its session ticket:
// who resumes, what each side still knows of the other, and what is refused.
#include <ctime>

#include <gtest/gtest.h>

#include "quic_fixture.h"

namespace bm::test {
namespace {

using asio::awaitable;

std::shared_ptr<const quic::ClientCredentials> inner_client_credentials(const agent::EndTlsMaterial& material) {
  auto credentials = agent::make_inner_session_client_config(material);
  EXPECT_TRUE(credentials) << credentials.error().message;
  return credentials ? *credentials : nullptr;
}

struct Sides {
  quic::Connection client;
  quic::Connection server;
};

// Connects, and sends a byte that the server's side reads: by the time the server has
// taken it, the server has sent its ticket, which travels before any later reply.
awaitable<Result<Sides>> connect_and_exchange(std::shared_ptr<quic::ClientEndpoint> client,
                                              std::shared_ptr<quic::ServerEndpoint> server) {
  auto connection = co_await client->connect(kServerUuid, port_of(server));
  if (!connection) co_return std::unexpected(connection.error());
  auto accepted = co_await server->accept();
  if (!accepted) co_return std::unexpected(accepted.error());
  auto out = co_await connection->open_bi();
  if (!out) co_return std::unexpected(out.error());
  std::uint8_t byte = 7;
  co_await out->write(std::span(&byte, 1));
  auto in = co_await accepted->accept_bi();
  if (!in) co_return std::unexpected(in.error());
  if ((co_await read_exactly(*in, 1)).size() != 1) co_return fail("the byte did not arrive");
  co_await in->write(std::span(&byte, 1));
  if ((co_await read_exactly(*out, 1)).size() != 1) co_return fail("the answer did not arrive");
  co_return Sides{*connection, *accepted};
}

TEST(SessionResumption, the_next_connection_resumes_and_both_sides_still_name_their_peer) {
  Loop loop;
  Pki pki;
  auto server = make_server(loop, pki);
  auto client = make_client(loop, inner_client_credentials(pki.client_material()));

  auto first = loop.run([&] { return connect_and_exchange(client, server); });
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->client.resumed());
  EXPECT_FALSE(first->server.resumed());

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto next = loop.run([&] { return connect_and_exchange(client, server); });
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(next->client.resumed());
    EXPECT_TRUE(next->server.resumed());
    // The responder's peer check reads the client's names from a resumed session too.
    EXPECT_EQ(agent::peer_certificate_dns_names(next->server), std::vector<std::string>{kClientUuid});
    EXPECT_EQ(agent::peer_certificate_dns_names(next->client), std::vector<std::string>{kServerUuid});
    EXPECT_EQ(next->server.server_name(), kServerUuid);
    EXPECT_EQ(next->server.alpn(), "h3");
  }
}

// A third end, with a certificate of the same CA, takes a ticket of its own and resumes
// with it: the responder still reads that end's name, so its peer check refuses it as the
// initiator of another end's channel, as after a full handshake.
TEST(SessionResumption, a_third_end_resuming_its_own_ticket_is_still_named_and_refused_as_another_initiator) {
  Loop loop;
  Pki pki;
  const char* third_uuid = "3c3c3c3c-0000-4000-8000-000000000003";
  auto third = pki.ca.issue("third end", with_dns({third_uuid}));
  auto server = make_server(loop, pki);
  auto client = make_client(loop, inner_client_credentials({third.cert_pem, third.key_pem, pki.ca.cert_pem()}));
  ASSERT_TRUE(loop.run([&] { return connect_and_exchange(client, server); }));

  auto resumed = loop.run([&] { return connect_and_exchange(client, server); });
  ASSERT_TRUE(resumed) << resumed.error().message;
  ASSERT_TRUE(resumed->server.resumed());
  const auto names = agent::peer_certificate_dns_names(resumed->server);
  EXPECT_EQ(names, std::vector<std::string>{third_uuid});
  EXPECT_FALSE(agent::peer_is_expected_end(names, kClientUuid));
  EXPECT_TRUE(agent::peer_is_expected_end(names, third_uuid));
}

TEST(SessionResumption, no_resumption_where_the_ticket_cannot_be_taken_or_was_never_kept) {
  Loop loop;
  Pki pki;
  auto server = make_server(loop, pki);

  // The edge client keeps no tickets.
  auto edge_client = make_client(loop, client_credentials(pki.client_material()));
  for (int i = 0; i < 2; ++i) {
    auto sides = loop.run([&] { return connect_and_exchange(edge_client, server); });
    ASSERT_TRUE(sides) << sides.error().message;
    EXPECT_FALSE(sides->server.resumed());
  }

  // A server started afresh under the same name seals tickets with another key: the
  // old ticket is offered, refused, and a full handshake follows.
  auto client = make_client(loop, inner_client_credentials(pki.client_material()));
  ASSERT_TRUE(loop.run([&] { return connect_and_exchange(client, server); }));
  auto restarted = make_server(loop, pki);
  auto sides = loop.run([&] { return connect_and_exchange(client, restarted); });
  ASSERT_TRUE(sides) << sides.error().message;
  EXPECT_FALSE(sides->client.resumed());
  EXPECT_FALSE(sides->server.resumed());
  EXPECT_EQ(agent::peer_certificate_dns_names(sides->server), std::vector<std::string>{kClientUuid});

  // Each client's tickets are its own: a new configuration starts without any.
  auto fresh = make_client(loop, inner_client_credentials(pki.client_material()));
  auto fresh_sides = loop.run([&] { return connect_and_exchange(fresh, restarted); });
  ASSERT_TRUE(fresh_sides) << fresh_sides.error().message;
  EXPECT_FALSE(fresh_sides->server.resumed());
}

TEST(SessionResumption, a_certificate_that_expired_since_the_full_handshake_is_refused_on_resumption) {
  Loop loop;
  Pki pki;
  IssueOptions short_lived = with_dns({kClientUuid});
  // Long enough for the full handshakes below on a loaded machine, short enough to wait out.
  short_lived.not_after = std::chrono::seconds(4);
  const std::time_t issued_at = std::time(nullptr);
  auto expiring_client = pki.ca.issue("end", short_lived);
  short_lived.dns_names = {kServerUuid};
  auto expiring_server = pki.ca.issue("edge", short_lived);

  // Which side's certificate expires, and what the client learns.
  struct Case {
    const char* name;
    std::shared_ptr<quic::ServerEndpoint> server;
    std::shared_ptr<quic::ClientEndpoint> client;
    std::string want_error;
  };
  auto short_lived_server = [&] {
    auto config = agent::make_server_config({expiring_server.cert_pem, expiring_server.key_pem, pki.ca.cert_pem()});
    EXPECT_TRUE(config) << config.error().message;
    return *quic::ServerEndpoint::create(loop.executor(), *config);
  };
  std::vector<Case> cases = {
      {"client certificate", make_server(loop, pki),
       make_client(loop, inner_client_credentials({expiring_client.cert_pem, expiring_client.key_pem,
                                                   pki.ca.cert_pem()})),
       "peer sent TLS alert: Certificate is expired"},
      {"server certificate", short_lived_server(), make_client(loop, inner_client_credentials(pki.client_material())),
       "TLS handshake failed (peer certificate expired)"},
  };
  for (auto& c : cases) {
    auto sides = loop.run([&] { return connect_and_exchange(c.client, c.server); });
    ASSERT_TRUE(sides) << c.name << ": " << sides.error().message;
  }

  // Validity times have whole seconds: wait until the certificates are surely past their end.
  while (std::time(nullptr) <= issued_at + 5) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = loop.run([&]() -> awaitable<std::optional<std::string>> {
      auto connection = co_await c.client->connect(kServerUuid, port_of(c.server));
      if (!connection) co_return connection.error().message;
      co_return (co_await connection->closed()).text();
    });
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(c.want_error), std::string::npos) << *error;
  }
}

}  // namespace
}  // namespace bm::test
