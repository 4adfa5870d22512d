// Streams a client opens right behind its session request, before the server answers.
#include <future>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quic/finished_gate.h"
#include "webtransport/session_fixture.h"

namespace bm::webtransport::test {
namespace {

using asio::awaitable;

// The server's view of the stream, compared with the id and text the client used. The id starts at
// -1, which is not a valid QUIC stream id.
struct Received {
  std::int64_t stream_id = -1;
  std::string data;
};

// Accepts the session, then takes its first stream and reads it to the end.
awaitable<Result<Received>> accept_and_read_first_stream(std::shared_ptr<Server> server) {
  auto session = co_await accept_one(server);
  if (!session) co_return std::unexpected(session.error());
  auto stream = co_await session->accept_bi();
  if (!stream) co_return std::unexpected(stream.error());
  // Returns only once the client has finished the stream, so a client that writes without finish()
  // would leave this task waiting.
  auto data = co_await read_all(*stream);
  if (!data) co_return std::unexpected(data.error());
  co_return Received{stream->id(), std::string(data->begin(), data->end())};
}

TEST(PendingSession, a_stream_written_before_the_answer_reaches_the_accepted_session_whole) {
  LoopbackPeers peers;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Started before the client's request, so the server side is already being served while
    // loop.run blocks the test thread below.
    auto served = asio::co_spawn(peers.loop.executor(), accept_and_read_first_stream(peers.server), asio::use_future);
    const std::string text = "first packets of attempt " + std::to_string(attempt);
    auto opened = peers.loop.run([&]() -> awaitable<Result<std::int64_t>> {
      auto pending = co_await peers.client->request(url_of(peers.server));
      if (!pending) co_return std::unexpected(pending.error());
      // The stream is opened, written and finished before established() is awaited. Moving that
      // wait up would turn this into an ordinary stream on an answered session and no longer test
      // the early one.
      auto stream = co_await pending->open_bi();
      if (!stream) co_return std::unexpected(stream.error());
      const Bytes data(text.begin(), text.end());
      if (auto written = co_await stream->write(data); !written) co_return std::unexpected(written.error());
      if (auto finished = co_await stream->finish(); !finished) co_return std::unexpected(finished.error());
      auto session = co_await pending->established();
      if (!session) co_return std::unexpected(session.error());
      co_await session->close(0, "");
      co_return stream->id();
    });
    ASSERT_TRUE(opened) << opened.error().message;
    // The bounded wait turns a lost stream into a failure instead of a test that hangs in get().
    ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto received = served.get();
    ASSERT_TRUE(received) << received.error().message;
    EXPECT_EQ(received->stream_id, *opened);
    EXPECT_EQ(received->data, text);
  }
}

TEST(PendingSession, the_request_and_a_stream_written_behind_it_leave_with_the_clients_finished) {
  Loop loop;
  Pki pki;
  auto config = agent::make_server_config(pki.server_material());
  ASSERT_TRUE(config) << config.error().message;
  // The server gives up soon after the client stops being heard: a request or stream
  // that did not travel with the client's Finished ends the test as a failed accept.
  config->transport.idle_timeout = std::chrono::seconds(2);
  auto server = Server::create(loop.executor(), *config);
  ASSERT_TRUE(server) << server.error().message;
  auto gate = bm::test::FinishedGate::start(loop.executor(), (*server)->local_endpoint()->port());
  auto client = make_wt_client(loop, pki);
  auto served = asio::co_spawn(loop.executor(), accept_and_read_first_stream(*server), asio::use_future);

  // Built by hand because url_of would name the server's own port, and the client's packets must
  // go through the gate.
  const std::string url = "https://" + std::string(bm::test::kServerUuid) + ":" + std::to_string(gate->port());
  const std::string text = "first packets";
  auto requested = loop.run([&]() -> awaitable<Result<PendingSession>> {
    auto pending = co_await client->request(url);
    // The error is already in a Result<PendingSession>, so it is returned as it stands, without
    // std::unexpected.
    if (!pending) co_return pending;
    auto stream = co_await pending->open_bi();
    if (!stream) co_return std::unexpected(stream.error());
    const Bytes data(text.begin(), text.end());
    if (auto written = co_await stream->write(data); !written) co_return std::unexpected(written.error());
    if (auto finished = co_await stream->finish(); !finished) co_return std::unexpected(finished.error());
    // Handing the pending session out keeps it alive in the test body while the server reads. If
    // it were dropped here, the connection would close, as the next test shows. The answer is
    // deliberately not awaited: established() is not called in this test.
    co_return pending;
  });
  ASSERT_TRUE(requested) << requested.error().message;
  // Far longer than the 2-second idle time-out, so a request that never arrives shows up as the
  // server's own error and not as this wait running out.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto received = served.get();
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_EQ(received->data, text);
  gate->stop();
}

TEST(PendingSession, letting_go_before_the_answer_closes_the_connection) {
  LoopbackPeers peers;
  std::promise<void> request_seen;
  auto served = asio::co_spawn(
      peers.loop.executor(),
      [&]() -> awaitable<std::optional<quic::CloseInfo>> {
        auto connection = co_await peers.server->accept();
        if (!connection) co_return std::nullopt;
        auto request = co_await connection->session_request();
        // Signalled before the result is checked, so a failed request also releases the test
        // thread at once.
        request_seen.set_value();
        if (!request) co_return std::nullopt;
        // The request stays in this coroutine's frame, unanswered, while the close is awaited. The
        // client therefore lets go with no answer on its way.
        co_return co_await connection->connection().closed();
      },
      asio::use_future);
  auto pending = peers.loop.run([&]() -> awaitable<Result<PendingSession>> {
    co_return co_await peers.client->request(url_of(peers.server));
  });
  ASSERT_TRUE(pending) << pending.error().message;
  // Without this wait the client could let go before the server has seen the request, and the task
  // would end with nullopt instead of a close.
  ASSERT_EQ(request_seen.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Assigning an error destroys the PendingSession held in the result, which is how the test lets
  // go of it.
  pending = fail("let go");
  // Closed by the client, long before the connection could sit idle until its time-out.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto closed = served.get();
  // Empty when the accept or the request failed, so there was no close to look at.
  ASSERT_TRUE(closed);
  // Tells a close sent by the client from one the server's side came to by itself.
  EXPECT_TRUE(closed->by_peer) << closed->text();
}

}  // namespace
}  // namespace bm::webtransport::test
