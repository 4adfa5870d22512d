// A server that lets go of a session at once, before the client has its answer: the
// first packets carrying the answer are lost, so only their repeats can bring it.
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quic/udp_relay.h"
#include "webtransport/session_fixture.h"

namespace bm::webtransport::test {
namespace {

using asio::awaitable;
using bm::test::MutingRelay;

struct LetGo {
  // Closes with this capsule before letting go; lets go of an open session otherwise.
  std::optional<SessionClose> close;
};

// Accepts one session with the client's side muted, so that our answer and capsule are
// lost, lets go of it at once, then lets the client hear the server again. Gives how
// the server's connection ended.
awaitable<Result<quic::CloseInfo>> accept_and_let_go(std::shared_ptr<Server> server, std::shared_ptr<MutingRelay> relay,
                                                    LetGo let_go, bool unmute) {
  auto connection = co_await server->accept();
  if (!connection) co_return std::unexpected(connection.error());
  auto request = co_await connection->session_request();
  if (!request) co_return std::unexpected(request.error());
  relay->mute();
  {
    auto session = co_await request->accept();
    if (!session) co_return std::unexpected(session.error());
    if (let_go.close) {
      if (auto closed = co_await session->close(let_go.close->code, let_go.close->reason); !closed) {
        co_return std::unexpected(closed.error());
      }
    }
  }
  if (unmute) relay->unmute();
  // Polled: waiting for the connection's end cannot be bounded otherwise.
  quic::Connection quic_connection = connection->connection();
  for (int i = 0; i < 1000 && !quic_connection.is_closed(); ++i) {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (!quic_connection.is_closed()) co_return fail("connection still open after 10 s");
  co_return co_await quic_connection.closed();
}

struct RelayedPeers {
  bm::test::Loop loop;
  bm::test::Pki pki;
  std::shared_ptr<Server> server = make_wt_server(loop, pki);
  std::shared_ptr<MutingRelay> relay = MutingRelay::start(loop.executor(), server->local_endpoint()->port());
  std::shared_ptr<Client> client = make_client();

  // A client that gives up soon on a server it no longer hears.
  std::shared_ptr<Client> make_client() {
    quic::ClientConfig config;
    config.tls = bm::test::client_credentials(pki.client_material());
    config.resolver = bm::test::loopback_resolver();
    config.transport.idle_timeout = std::chrono::seconds(5);
    auto made = Client::create(loop.executor(), config);
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }

  std::string url() const {
    return "https://" + std::string(bm::test::kServerUuid) + ":" + std::to_string(relay->port()) + "/session";
  }
};

TEST(DroppedSession, the_answer_and_the_close_still_reach_the_client) {
  struct Case {
    const char* name;
    LetGo let_go;
    SessionClose want;
  };
  const Case cases[] = {
      {"let go while open", {std::nullopt}, {0, ""}},
      {"closed, then let go", {SessionClose{7, "refused"}}, {7, "refused"}},
  };
  for (const auto& c : cases) {
    RelayedPeers peers;
    auto served = asio::co_spawn(peers.loop.executor(), accept_and_let_go(peers.server, peers.relay, c.let_go, true),
                                 asio::use_future);
    auto closed = peers.loop.run([&]() -> awaitable<Result<SessionClose>> {
      auto session = co_await peers.client->connect(peers.url());
      if (!session) co_return std::unexpected(session.error());
      co_return co_await session->closed();
    });
    ASSERT_TRUE(closed) << c.name << ": " << closed.error().message;
    EXPECT_EQ(*closed, c.want) << c.name << ": " << closed->code << " (" << closed->reason << ")";
    ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    auto server_end = served.get();
    EXPECT_TRUE(server_end) << c.name << ": " << server_end.error().message;
    peers.relay->stop();
  }
}

TEST(DroppedSession, a_client_that_never_answers_is_let_go_after_the_grace) {
  RelayedPeers peers;
  auto served = asio::co_spawn(peers.loop.executor(),
                               accept_and_let_go(peers.server, peers.relay, {SessionClose{7, "refused"}}, false),
                               asio::use_future);
  auto connecting = asio::co_spawn(peers.loop.executor(), peers.client->connect(peers.url()), asio::use_future);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto server_end = served.get();
  ASSERT_TRUE(server_end) << server_end.error().message;
  // Closed by the server itself, not by an idle time-out.
  EXPECT_EQ(server_end->kind, quic::CloseInfo::Kind::Local) << server_end->text();
  peers.relay->stop();
  peers.client->close();
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(connecting.get()) << "the client never heard the answer";
}

}  // namespace
}  // namespace bm::webtransport::test
