// The idle time-out ends a silent connection; keep-alive holds an idle one open.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quic_fixture.h"

namespace bm::test {
namespace {

using asio::awaitable;
using namespace std::chrono_literals;

// Whether the connection has closed after `wait`, and how.
awaitable<std::optional<quic::CloseInfo>> closed_after(quic::Connection connection, std::chrono::milliseconds wait) {
  // Always waits the full time, even if the connection ends sooner; the result describes the state
  // at the end of the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  // `closed()` is awaited only once the connection is known to be over; an open one yields no
  // value.
  if (!connection.is_closed()) co_return std::nullopt;
  co_return co_await connection.closed();
}

// `want_closed` applies to both ends, although only the client's keep-alive differs between cases.
struct IdleCase {
  const char* name;
  std::chrono::milliseconds client_keep_alive;
  bool want_closed;
};

TEST(IdleTimeout, closes_silent_connections_unless_kept_alive) {
  const std::vector<IdleCase> cases = {
      {"silent connection is closed", 0ms, true},
      {"keep-alive holds it open", 150ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    Pki pki;
    quic::TransportSettings transport;
    // Ten keep-alive intervals per idle time-out, so a busy machine's late timer still keeps it open.
    transport.idle_timeout = 1500ms;
    // The server is made before the interval is set, so at that point its settings hold only the
    // shared idle time-out. The client's packets alone have to keep both ends open.
    auto server = make_server(loop, pki, &transport);
    transport.keep_alive_interval = c.client_keep_alive;
    auto client = make_client(loop, client_credentials(pki.client_material()), transport);
    auto [client_closed, server_closed] =
        loop.run([&]() -> awaitable<std::pair<std::optional<quic::CloseInfo>, std::optional<quic::CloseInfo>>> {
          auto connection = co_await client->connect(kServerUuid, port_of(server));
          EXPECT_TRUE(connection) << connection.error().message;
          auto accepted = co_await server->accept();
          EXPECT_TRUE(accepted);
          // Several idle time-outs long.
          auto on_client = co_await closed_after(*connection, 4500ms);
          // Runs after the client's wait, so the server is judged about 5,000 ms in, over three
          // idle time-outs of 1,500 ms.
          auto on_server = co_await closed_after(*accepted, 500ms);
          co_return std::pair{on_client, on_server};
        });
    EXPECT_EQ(client_closed.has_value(), c.want_closed);
    EXPECT_EQ(server_closed.has_value(), c.want_closed);
    // For a connection still open, `value_or` supplies a default `CloseInfo`, whose kind is
    // expected to be `Local`. In that case the `has_value` checks above carry the real test, and
    // this one matters when a close was reported.
    EXPECT_EQ(client_closed.value_or(quic::CloseInfo{}).kind,
              c.want_closed ? quic::CloseInfo::Kind::IdleTimeout : quic::CloseInfo::Kind::Local);
    EXPECT_EQ(server_closed.value_or(quic::CloseInfo{}).kind,
              c.want_closed ? quic::CloseInfo::Kind::IdleTimeout : quic::CloseInfo::Kind::Local);
  }
}

}  // namespace
}  // namespace bm::test
