// WebTransport sessions between our client and server over real loopback sockets.
#include <array>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/pem.h"
#include "webtransport/session_fixture.h"

namespace bm::webtransport::test {
namespace {

using asio::awaitable;

// Takes a task's result from the test thread with a limit of 30 seconds. Also used with void,
// where there is no value to hand back.
template <class T>
T wait_for(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    // There is no T to return, and get() would block for as long as the task is stuck, so the
    // whole test program stops here.
    std::abort();
  }
  return future.get();
}

// Serves a session until accept_bi fails, which is how the session's end reaches this loop. The
// task holds its own Session handle, so that handle lives until then.
awaitable<void> echo_every_bidi_stream(Session session) {
  for (;;) {
    auto stream = co_await session.accept_bi();
    if (!stream) co_return;
    // Each stream gets its own task; awaiting echo here would hold back later streams until the
    // current one is finished.
    asio::co_spawn(co_await asio::this_coro::executor, echo(*stream), asio::detached);
  }
}

// Takes the stream and the bytes by value: when spawned detached, the coroutine outlives the
// caller's variables, and its frame must own both.
awaitable<void> write_and_finish(Stream stream, Bytes data) {
  EXPECT_TRUE(co_await stream.write(data));
  EXPECT_TRUE(co_await stream.finish());
}

// Opens a stream, sends data while reading what comes back.
awaitable<Result<Bytes>> round_trip(Session session, Bytes data) {
  auto stream = co_await session.open_bi();
  if (!stream) co_return std::unexpected(stream.error());
  // Writing runs beside reading. If the whole of the data were written first, a large echo would
  // stall: the peer cannot send back more than we take in, stops reading, and then our own write
  // gets no further.
  asio::co_spawn(co_await asio::this_coro::executor, write_and_finish(*stream, std::move(data)), asio::detached);
  co_return co_await read_all(*stream);
}

// Bytes that reveal data from the wrong place or stream. The i / 251 term keeps the sequence from
// repeating every 256 bytes: with seed 1, byte 0 is 131 and byte 256 is 132. As 131 is odd, seeds
// 0 to 95 each give a different first byte.
Bytes pattern(std::size_t size, int seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + i / 251);
  return out;
}

TEST(Session, echoes_on_many_concurrent_streams_opened_by_either_side) {
  LoopbackPeers peers;
  auto [client_session, server_session] = peers.open();
  Loop& loop = peers.loop;
  // Both ends echo, since streams are opened from both ends below.
  asio::co_spawn(loop.executor(), echo_every_bidi_stream(server_session), asio::detached);
  asio::co_spawn(loop.executor(), echo_every_bidi_stream(client_session), asio::detached);

  // Stream 0 of each side carries more than every flow-control window.
  constexpr int kStreams = 96;
  std::vector<Bytes> sent;
  std::vector<std::future<Result<Bytes>>> replies;
  for (int i = 0; i < kStreams; ++i) {
    // Streams 0 and 1 carry 3 MiB, one opened by each side; the rest carry 20002 to 20095 bytes,
    // so lengths differ as well as contents.
    sent.push_back(pattern(i < 2 ? 3 * 1024 * 1024 : 20000 + static_cast<std::size_t>(i), i));
    const Session& opener = i % 2 == 0 ? client_session : server_session;
    // round_trip takes its data by value, so the task is not affected when the vector grows and
    // moves its elements.
    replies.push_back(asio::co_spawn(loop.executor(), round_trip(opener, sent.back()), asio::use_future));
  }
  // Replies are collected only after the last stream has been started, which keeps the streams
  // concurrent.
  for (int i = 0; i < kStreams; ++i) {
    auto reply = wait_for(replies[i]);
    ASSERT_TRUE(reply) << "stream " << i << ": " << reply.error().message;
    EXPECT_TRUE(*reply == sent[i]) << "stream " << i << " came back with " << reply->size() << " bytes";
  }
}

TEST(Session, streams_the_server_opens_reach_the_client_in_order_before_any_data) {
  LoopbackPeers peers;
  auto [client_session, server_session] = peers.open();
  Loop& loop = peers.loop;

  loop.run([&]() -> awaitable<void> {
    // The first stream carries nothing yet: only its header tells the client about it.
    auto first = co_await server_session.open_bi();
    EXPECT_TRUE(first);
    // Awaited before anything is written to the stream. If the header went out only with the first
    // data, this accept would never return.
    auto seen_first = co_await client_session.accept_bi();
    EXPECT_TRUE(seen_first);
    EXPECT_EQ(seen_first->id(), first->id());

    // Ids in the order of opening, to be matched against the order of accepting.
    std::vector<std::int64_t> opened;
    for (const char* text : {"two", "three"}) {
      auto stream = co_await server_session.open_bi();
      EXPECT_TRUE(stream);
      opened.push_back(stream->id());
      // Both streams are written and finished before the client accepts either, so the client has
      // to keep them in order by itself.
      co_await write_and_finish(*stream, Bytes(text, text + std::strlen(text)));
    }
    for (std::size_t i = 0; i < opened.size(); ++i) {
      auto stream = co_await client_session.accept_bi();
      EXPECT_TRUE(stream);
      EXPECT_EQ(stream->id(), opened[i]);
      auto data = co_await read_all(*stream);
      EXPECT_EQ(std::string(data->begin(), data->end()), i == 0 ? "two" : "three");
    }
  });
}

// The server opens its first stream the moment it accepts, as an edge opens its control
// stream: the stream may reach the client before the answer to its request does.
awaitable<Result<std::int64_t>> accept_and_open_at_once(std::shared_ptr<Server> server) {
  auto session = co_await accept_one(server);
  if (!session) co_return std::unexpected(session.error());
  auto stream = co_await session->open_bi();
  if (!stream) co_return std::unexpected(stream.error());
  const Bytes hello = pattern(100, 1);
  if (auto written = co_await stream->write(hello); !written) co_return std::unexpected(written.error());
  // Waiting for the close keeps the session handle alive in this frame. Returning right after the
  // write would drop it and could end the session before the client has read the stream.
  const SessionClose ignored = co_await session->closed();
  (void)ignored;
  co_return stream->id();
}

TEST(Session, a_stream_opened_together_with_the_answer_is_not_lost) {
  LoopbackPeers peers;
  // Whether the stream or the answer arrives first depends on timing, so one pass proves little;
  // the attempts share one server and client.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto opened = asio::co_spawn(peers.loop.executor(), accept_and_open_at_once(peers.server), asio::use_future);
    const bool arrived = peers.loop.run([&]() -> awaitable<bool> {
      auto session = co_await peers.client->connect(url_of(peers.server));
      EXPECT_TRUE(session) << session.error().message;
      if (!session) co_return false;
      auto stream = co_await session->accept_bi();
      EXPECT_TRUE(stream) << stream.error().message;
      if (!stream) co_return false;
      std::array<std::uint8_t, 100> data{};
      // A read may return fewer than the 100 bytes sent. One byte is enough to show that the
      // stream arrived.
      auto n = co_await stream->read_some(data);
      // Releases the server's task, which is waiting for the session to close; wait_for(opened)
      // below depends on it.
      co_await session->close(0, "");
      co_return n && *n > 0;
    });
    EXPECT_TRUE(arrived) << "attempt " << attempt;
    auto id = wait_for(opened);
    EXPECT_TRUE(id) << id.error().message;
  }
}

TEST(Session, a_wait_given_up_by_a_timer_leaves_later_streams_and_bytes_for_the_next_wait) {
  using namespace asio::experimental::awaitable_operators;
  LoopbackPeers peers;
  auto [client_session, server_session] = peers.open();
  peers.loop.run([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::milliseconds(50));
    // The || operator cancels whichever wait loses and returns a variant: index 0 is the accept,
    // index 1 the timer.
    auto first = co_await (client_session.accept_bi() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u) << "nothing was opened yet";

    auto opened = co_await server_session.open_bi();
    EXPECT_TRUE(opened);
    // The stream must come to this wait. Had the cancelled accept stayed registered, it could have
    // taken the stream and this one would hang.
    auto accepted = co_await client_session.accept_bi();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(accepted->id(), opened->id());

    std::array<std::uint8_t, 16> buffer{};
    // The timer has already expired once and must be set again, or the next wait on it would end
    // immediately.
    timer.expires_after(std::chrono::milliseconds(50));
    auto quiet = co_await (accepted->read_some(buffer) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(quiet.index(), 1u) << "nothing was written yet";
    const std::string text = "late";
    co_await opened->write(as_bytes(text));
    // The same check for bytes: the abandoned read used this buffer too, and must not have
    // swallowed the four bytes of "late".
    auto n = co_await accepted->read_some(buffer);
    EXPECT_TRUE(n && std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)) == text);
  });
}

TEST(Session, unidirectional_streams_carry_data_both_ways) {
  LoopbackPeers peers;
  auto [client_session, server_session] = peers.open();
  Loop& loop = peers.loop;

  loop.run([&]() -> awaitable<void> {
    const std::pair<Session, Session> directions[] = {{client_session, server_session}, {server_session, client_session}};
    for (auto [from, to] : directions) {
      auto out = co_await from.open_uni();
      EXPECT_TRUE(out);
      // Finished before the other side accepts, so the transport must take in the 70000 bytes with
      // nobody reading. A much larger size would need a writer running beside the reader, as in
      // round_trip. The size still exceeds four of read_all's 16384-byte buffers (65536), so the
      // data is put together from several reads.
      co_await write_and_finish(*out, pattern(70000, 3));
      auto in = co_await to.accept_uni();
      EXPECT_TRUE(in);
      auto data = co_await read_all(*in);
      EXPECT_TRUE(data && *data == pattern(70000, 3));
    }
  });
}

TEST(Session, datagrams_carry_the_session_both_ways) {
  // Turns datagrams on in both the server's and the client's transport; LoopbackPeers leaves them
  // off by default.
  LoopbackPeers peers(true);
  auto [client_session, server_session] = peers.open();
  peers.loop.run([&]() -> awaitable<void> {
    const std::string ping = "ping";
    client_session.send_datagram(as_bytes(ping));
    auto got = co_await server_session.receive_datagram();
    EXPECT_TRUE(got && std::string(got->begin(), got->end()) == ping);
    const std::string pong = "pong";
    server_session.send_datagram(as_bytes(pong));
    auto back = co_await client_session.receive_datagram();
    EXPECT_TRUE(back && std::string(back->begin(), back->end()) == pong);
  });
}

TEST(Session, close_reaches_the_peer_with_code_and_reason_and_ends_its_streams) {
  struct Case {
    const char* name;
    bool client_closes;
    std::uint32_t code;
    std::string reason;
  };
  // The codes include 0 and 0xfffffffe, close to the top of the 32-bit range, where a signed or
  // narrower conversion on the way would show.
  const Case cases[] = {
      {"client closes", true, 7, "bye"},
      {"server closes", false, 0xfffffffe, "going away"},
      {"empty reason", true, 0, ""},
  };
  for (const auto& c : cases) {
    LoopbackPeers peers;
    auto [client_session, server_session] = peers.open();
    Session closer = c.client_closes ? client_session : server_session;
    Session peer = c.client_closes ? server_session : client_session;

    peers.loop.run([&]() -> awaitable<void> {
      // Started before the close, so that an accept already under way is covered as well as calls
      // made afterwards.
      auto pending_accept = asio::co_spawn(co_await asio::this_coro::executor, peer.accept_bi(), asio::use_future);
      EXPECT_TRUE(co_await closer.close(c.code, c.reason)) << c.name;
      const SessionClose seen = co_await peer.closed();
      EXPECT_EQ(seen, (SessionClose{c.code, c.reason})) << c.name;
      // The waiting accept must end with an error, and a new stream must be refused, once the
      // close has been seen.
      EXPECT_FALSE(pending_accept.get()) << c.name;
      EXPECT_FALSE(co_await peer.open_bi()) << c.name;
      // The closing side reports its own code and reason, so closed() gives the same answer at
      // both ends.
      const SessionClose own = co_await closer.closed();
      EXPECT_EQ(own, (SessionClose{c.code, c.reason})) << c.name;
    });
  }
}

TEST(Session, dropping_every_handle_ends_the_session_at_the_peer) {
  LoopbackPeers peers;
  auto sessions = peers.open();
  // Copied before the pair is cleared: the server's handle has to survive, while the client's goes
  // away with the pair.
  Session server_session = sessions.server;
  sessions = {};
  peers.loop.run([&]() -> awaitable<void> {
    // The code and reason are not checked, because no close() was called to supply them; what
    // counts is that this wait ends.
    co_await server_session.closed();
    EXPECT_FALSE(co_await server_session.accept_bi());
  });
}

// As an agent's inner sessions: each carries a stream, then the client closes it and
// lets go. Both ends free every connection and its tasks: none lives on behind its session.
TEST(Session, closed_sessions_free_their_connections_at_both_ends) {
  // Taken before the peers exist, so connections left by earlier tests in the same process do not
  // count against this one.
  const std::size_t before = quic::live_connections();
  LoopbackPeers peers;
  for (int i = 0; i < 5; ++i) {
    auto [client_session, server_session] = peers.open();
    peers.loop.run([&]() -> awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor, echo_every_bidi_stream(server_session), asio::detached);
      auto stream = co_await client_session.open_bi();
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      const Bytes byte{42};
      EXPECT_TRUE(co_await stream->write(byte));
      std::array<std::uint8_t, 1> echoed{};
      auto n = co_await stream->read_some(echoed);
      EXPECT_TRUE(n && *n == 1);
      EXPECT_TRUE(co_await client_session.close());
    });
  }
  // Connections are freed by tasks that finish after close() returns, so the count is polled every
  // 10 ms for up to 10 seconds. The peers are still alive here: connections must go away without
  // their server and client being destroyed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (quic::live_connections() > before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(quic::live_connections(), before);
}

TEST(Session, server_sees_the_request_and_the_client_certificate_and_can_refuse) {
  LoopbackPeers peers;
  // The names bind in the order LoopbackPeers declares its members, so reordering those members
  // would break this line.
  auto& [loop, pki, server, client] = peers;
  auto served = asio::co_spawn(
      loop.executor(),
      [&]() -> awaitable<void> {
        auto connection = co_await server->accept();
        EXPECT_TRUE(connection);
        auto request = co_await connection->session_request();
        EXPECT_TRUE(request) << request.error().message;
        EXPECT_EQ(request->info().path, "/refused?x=1");
        EXPECT_EQ(request->info().authority, url_of(server, "").substr(8));
        EXPECT_EQ(request->info().origin, "https://page.test");
        const auto client_chain = load_certificates(pki.client.cert_pem).value();
        const auto presented = request->peer_certificates();
        // The first certificate presented must be the first of the client's own chain, compared as
        // a whole and not just by name.
        EXPECT_TRUE(!presented.empty() && presented.front() == client_chain.front());
        EXPECT_EQ(agent::peer_certificate_dns_names(connection->connection()),
                  std::vector<std::string>{bm::test::kClientUuid});
        // The client may close the connection on seeing the answer, before our FIN leaves.
        const auto refused = co_await request->refuse(404);
        (void)refused;
      },
      asio::use_future);
  auto connected = loop.run([&]() -> awaitable<Result<Session>> {
    co_return co_await client->connect(url_of(server, "/refused?x=1"), "https://page.test");
  });
  // Waited for before the first ASSERT, which returns from the test on failure: the server's task
  // refers to this function's locals and must be done with them.
  wait_for(served);
  ASSERT_FALSE(connected);
  // The refusal's status has to reach the caller in the error text.
  EXPECT_NE(connected.error().message.find("404"), std::string::npos) << connected.error().message;
}

}  // namespace
}  // namespace bm::webtransport::test
