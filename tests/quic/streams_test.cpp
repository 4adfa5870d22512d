// Streams over real loopback connections: ordering, echo under concurrency, windows,
// limits, and the ways a stream or connection ends.
#include <future>
#include <numeric>
#include <thread>

#include <asio/detached.hpp>
#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quic/connection_state.h"
#include "quic_fixture.h"

namespace bm::test {
namespace {

using asio::awaitable;

// Reads until the end of the stream or an error.
awaitable<Result<std::vector<std::uint8_t>>> read_all(quic::Stream stream) {
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

class Streams : public ::testing::Test {
 protected:
  // Connects a client to the server and returns both sides.
  std::pair<quic::Connection, quic::Connection> connect(const quic::TransportSettings& server_transport,
                                                        const quic::TransportSettings& client_transport) {
    server_ = make_server(loop_, pki_, &server_transport);
    client_ = make_client(loop_, client_credentials(pki_.client_material()), client_transport);
    return loop_.run([&]() -> awaitable<std::pair<quic::Connection, quic::Connection>> {
      auto connection = co_await client_->connect(kServerUuid, port_of(server_));
      EXPECT_TRUE(connection) << connection.error().message;
      auto accepted = co_await server_->accept();
      EXPECT_TRUE(accepted) << accepted.error().message;
      co_return std::pair{*connection, *accepted};
    });
  }
  std::pair<quic::Connection, quic::Connection> connect() { return connect({}, {}); }

  Loop loop_;
  Pki pki_;
  std::shared_ptr<quic::ServerEndpoint> server_;
  std::shared_ptr<quic::ClientEndpoint> client_;
};

TEST_F(Streams, streams_opened_by_the_server_are_accepted_in_opening_order) {
  auto [client, server] = connect();
  constexpr int kCount = 20;
  auto seen = loop_.run([&]() -> awaitable<std::vector<int>> {
    // Open all first, write afterwards in reverse: the order of opening is what counts.
    std::vector<quic::Stream> opened;
    for (int i = 0; i < kCount; ++i) opened.push_back(*co_await server.open_bi());
    for (int i = kCount - 1; i >= 0; --i) {
      std::uint8_t tag = static_cast<std::uint8_t>(i);
      EXPECT_TRUE(co_await opened[static_cast<std::size_t>(i)].write(std::span(&tag, 1)));
    }
    std::vector<int> order;
    for (int i = 0; i < kCount; ++i) {
      auto stream = co_await client.accept_bi();
      EXPECT_TRUE(stream);
      std::uint8_t tag = 0xff;
      auto n = co_await stream->read_some(std::span(&tag, 1));
      EXPECT_TRUE(n && *n == 1);
      order.push_back(tag);
    }
    co_return order;
  });
  std::vector<int> expected(kCount);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(seen, expected);
}

// The side that accepts echoes every stream back; the side that opens checks the bytes.
awaitable<void> echo_streams(quic::Connection connection, int count) {
  for (int i = 0; i < count; ++i) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](quic::Stream s) -> awaitable<void> {
          std::vector<std::uint8_t> buffer(8192);
          for (;;) {
            auto n = co_await s.read_some(buffer);
            if (!n || *n == 0) break;
            if (!co_await s.write(std::span(buffer.data(), *n))) co_return;
          }
          co_await s.finish();
        }(*stream),
        asio::detached);
  }
}

awaitable<int> open_and_check(quic::Connection connection, int count, std::size_t size) {
  auto executor = co_await asio::this_coro::executor;
  // The loop has two threads: the per-stream results meet through atomics and a
  // thread-safe channel.
  struct Tally {
    std::atomic<int> remaining;
    std::atomic<int> good{0};
    asio::experimental::concurrent_channel<void(std::error_code, int)> done;
    Tally(asio::any_io_executor ex, int n) : remaining(n), done(ex, 1) {}
  };
  auto tally = std::make_shared<Tally>(executor, count);
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        executor,
        [](quic::Connection c, int index, std::size_t bytes) -> awaitable<bool> {
          auto stream = co_await c.open_bi();
          if (!stream) co_return false;
          auto data = pattern(bytes, static_cast<std::uint32_t>(index));
          auto reader = read_all(*stream);
          if (!co_await stream->write(data) || !co_await stream->finish()) co_return false;
          auto echoed = co_await std::move(reader);
          co_return echoed && *echoed == data;
        }(connection, i, size),
        [tally](std::exception_ptr, bool ok) {
          if (ok) ++tally->good;
          if (--tally->remaining == 0) tally->done.try_send(std::error_code{}, 0);
        });
  }
  co_await tally->done.async_receive(asio::use_awaitable);
  co_return tally->good.load();
}

TEST_F(Streams, echo_both_ways_on_many_concurrent_streams) {
  quic::TransportSettings transport;
  transport.max_concurrent_bidi_streams = 512;
  auto [client, server] = connect(transport, transport);
  constexpr int kCount = 300;
  auto [client_ok, server_ok] = loop_.run([&]() -> awaitable<std::pair<int, int>> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, echo_streams(server, kCount), asio::detached);
    asio::co_spawn(executor, echo_streams(client, kCount), asio::detached);
    using namespace asio::experimental::awaitable_operators;
    auto both = co_await (open_and_check(client, kCount, 20000) && open_and_check(server, kCount, 20000));
    co_return std::pair{std::get<0>(both), std::get<1>(both)};
  });
  EXPECT_EQ(client_ok, kCount);
  EXPECT_EQ(server_ok, kCount);
}

TEST_F(Streams, stream_limit_is_granted_again_as_streams_close) {
  quic::TransportSettings server_transport;
  server_transport.max_concurrent_bidi_streams = 4;
  auto [client, server] = connect(server_transport, {});
  // Far more streams than the limit, a few at a time: each waits until one closes.
  auto ok = loop_.run([&]() -> awaitable<int> {
    asio::co_spawn(co_await asio::this_coro::executor, echo_streams(server, 40), asio::detached);
    co_return co_await open_and_check(client, 40, 1000);
  });
  EXPECT_EQ(ok, 40);
}

// Each side lets go of every stream after one byte, finishing and resetting nothing.
// Far more streams than the limit open one after another only when dropping the handles
// closes the streams; the reader sees a reset, not a clean end; no stream state is left.
TEST_F(Streams, dropped_streams_close_on_both_sides_and_their_credit_returns) {
  quic::TransportSettings server_transport;
  server_transport.max_concurrent_bidi_streams = 4;
  auto [client, server] = connect(server_transport, {});
  constexpr int kCount = 40;
  auto [opened, reset_seen] = loop_.run([&]() -> awaitable<std::pair<int, int>> {
    auto open_and_drop = [](quic::Connection c, int count) -> awaitable<int> {
      int done = 0;
      for (; done < count; ++done) {
        auto stream = co_await c.open_bi();
        if (!stream) break;
        const std::uint8_t byte = 1;
        if (!co_await stream->write(std::span(&byte, 1))) break;
      }
      co_return done;
    };
    auto accept_and_drop = [](quic::Connection c, int count) -> awaitable<int> {
      int resets = 0;
      for (int i = 0; i < count; ++i) {
        auto stream = co_await c.accept_bi();
        if (!stream) break;
        // The byte may be there still or already discarded with the reset.
        if (!co_await read_all(*stream)) ++resets;
      }
      co_return resets;
    };
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(20));
    auto outcome = co_await ((open_and_drop(client, kCount) && accept_and_drop(server, kCount)) ||
                             deadline.async_wait(asio::use_awaitable));
    if (outcome.index() != 0) co_return std::pair{-1, -1};
    auto [opened_count, resets] = std::get<0>(outcome);
    co_return std::pair{opened_count, resets};
  });
  EXPECT_EQ(opened, kCount);
  EXPECT_EQ(reset_seen, kCount);
  // The last streams close once their resets are acknowledged.
  auto stream_count = [](const quic::Connection& c) {
    std::promise<std::size_t> count;
    asio::post(c.executor(), [&] { count.set_value(c.state()->streams.size()); });
    return count.get_future().get();
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((stream_count(client) > 0 || stream_count(server) > 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stream_count(client), 0u);
  EXPECT_EQ(stream_count(server), 0u);
}

TEST_F(Streams, transfer_larger_than_every_window_arrives_intact) {
  quic::TransportSettings transport;
  transport.stream_receive_window = 64 * 1024;
  transport.connection_receive_window = 128 * 1024;
  transport.send_window = 32 * 1024;
  auto [client, server] = connect(transport, transport);
  const auto data = pattern(8 * 1024 * 1024, 7);
  auto received = loop_.run([&]() -> awaitable<Result<std::vector<std::uint8_t>>> {
    auto stream = co_await client.open_uni();
    EXPECT_TRUE(stream);
    auto write_all = [](quic::Stream s, const std::vector<std::uint8_t>& bytes) -> awaitable<void> {
      // Uneven pieces, so chunk edges and windows do not line up; written one by one or
      // up to four at once, so a write of pieces waits for the window partway through one.
      std::size_t offset = 0, piece = 1, round = 0;
      std::vector<std::span<const std::uint8_t>> pieces;
      while (offset < bytes.size()) {
        pieces.clear();
        for (std::size_t i = 0; i < round % 5 && offset < bytes.size(); ++i) {
          std::size_t n = std::min(piece, bytes.size() - offset);
          pieces.emplace_back(bytes.data() + offset, n);
          offset += n;
          piece = piece * 7 % 100003 + 1;
        }
        if (pieces.empty()) {
          std::size_t n = std::min(piece, bytes.size() - offset);
          if (!co_await s.write(std::span(bytes.data() + offset, n))) co_return;
          offset += n;
          piece = piece * 7 % 100003 + 1;
        } else if (!co_await s.write_pieces(pieces)) {
          co_return;
        }
        ++round;
      }
      co_await s.finish();
    };
    asio::co_spawn(co_await asio::this_coro::executor, write_all(*stream, data), asio::detached);
    auto incoming = co_await server.accept_uni();
    EXPECT_TRUE(incoming);
    co_return co_await read_all(*incoming);
  });
  ASSERT_TRUE(received) << received.error().message;
  ASSERT_EQ(received->size(), data.size());
  EXPECT_TRUE(*received == data);
}

TEST_F(Streams, transfer_goes_on_when_the_kernel_refuses_segmented_sends) {
  auto [client, server] = connect();
  // A socket without UDP checksums cannot segment: the kernel refuses every segmented send.
  int on = 1;
  for (auto* connection : {&client, &server}) {
    int fd = connection->state()->endpoint->socket.native_handle();
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  }
  const auto data = pattern(4 * 1024 * 1024, 11);
  auto received = loop_.run([&]() -> awaitable<Result<std::vector<std::uint8_t>>> {
    auto stream = *co_await client.open_uni();
    auto write_all = [](quic::Stream s, const std::vector<std::uint8_t>& bytes) -> awaitable<void> {
      if (co_await s.write(bytes)) co_await s.finish();
    };
    asio::co_spawn(client.executor(), write_all(stream, data), asio::detached);
    auto incoming = co_await server.accept_uni();
    EXPECT_TRUE(incoming);
    co_return co_await read_all(*incoming);
  });
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_TRUE(*received == data);
}

TEST_F(Streams, reset_and_stop_sending_reach_the_peer) {
  auto [client, server] = connect();
  auto outcome = loop_.run([&]() -> awaitable<Result<std::pair<std::string, std::string>>> {
    const std::uint8_t byte = 1;
    auto reset_stream = co_await client.open_bi();
    if (!reset_stream) co_return std::unexpected(reset_stream.error());
    co_await reset_stream->write(std::span(&byte, 1));
    reset_stream->reset(77);
    auto peer_of_reset = co_await server.accept_bi();
    if (!peer_of_reset) co_return std::unexpected(peer_of_reset.error());
    auto read = co_await read_all(*peer_of_reset);

    auto stopped_stream = co_await client.open_bi();
    if (!stopped_stream) co_return std::unexpected(stopped_stream.error());
    co_await stopped_stream->write(std::span(&byte, 1));
    auto peer_of_stopped = co_await server.accept_bi();
    if (!peer_of_stopped) co_return std::unexpected(peer_of_stopped.error());
    peer_of_stopped->stop_sending(88);
    // A byte sent after the request: once it has arrived, so has the request.
    if (auto sent = co_await peer_of_stopped->write(std::span(&byte, 1)); !sent) co_return std::unexpected(sent.error());
    std::uint8_t got = 0;
    auto n = co_await stopped_stream->read_some(std::span(&got, 1));
    if (!n || *n != 1) co_return fail("the byte sent after the request did not arrive");
    // The request shows when the stream next has bytes to send: the write that gives it
    // some may still be taken (in place, before the sending pass runs); after the pass,
    // which a turn of the loop lets run, writes fail.
    Result<void> written;
    for (int i = 0; i < 3 && written; ++i) {
      written = co_await stopped_stream->write(std::span(&byte, 1));
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return std::pair{read ? std::string("no error") : read.error().message,
                        written ? std::string("no error") : written.error().message};
  });
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto& [read_error, write_error] = *outcome;
  EXPECT_NE(read_error.find("reset by peer (code 77)"), std::string::npos) << read_error;
  EXPECT_NE(write_error.find("stopped by peer"), std::string::npos) << write_error;
}

// A stream reset before any of its bytes left has nothing but its RESET_STREAM on the
// wire. The peer still accepts it, in its turn, already ended; its credit comes back.
TEST_F(Streams, streams_reset_before_their_first_byte_are_accepted_in_turn_and_ended) {
  quic::TransportSettings server_transport;
  server_transport.max_concurrent_bidi_streams = 4;
  auto [client, server] = connect(server_transport, {});
  static constexpr std::uint64_t kResets = 10;  // more than the limit: the credit must come back
  auto seen = loop_.run([&]() -> awaitable<Result<std::vector<std::string>>> {
    for (std::uint64_t code = 1; code <= kResets; ++code) {
      auto stream = co_await client.open_bi();
      if (!stream) co_return std::unexpected(stream.error());
      stream->reset(code);
    }
    auto last = co_await client.open_bi();
    if (!last) co_return std::unexpected(last.error());
    const std::string text = "kept";
    if (auto written = co_await last->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        !written) {
      co_return std::unexpected(written.error());
    }
    co_await last->finish();
    auto accept_all = [](quic::Connection c) -> awaitable<Result<std::vector<std::string>>> {
      std::vector<std::string> outcomes;
      for (std::uint64_t i = 0; i <= kResets; ++i) {
        auto accepted = co_await c.accept_bi();
        if (!accepted) co_return std::unexpected(accepted.error());
        auto read = co_await read_all(*accepted);
        outcomes.push_back(read ? std::string(read->begin(), read->end()) : read.error().message);
      }
      co_return outcomes;
    };
    // Bounded, so a stream the peer never learns of fails the test instead of hanging it.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(20));
    auto outcome = co_await (accept_all(server) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() != 0) co_return fail("the server did not accept every stream");
    co_return std::get<0>(std::move(outcome));
  });
  ASSERT_TRUE(seen) << seen.error().message;
  std::vector<std::string> expected;
  for (std::uint64_t code = 1; code <= kResets; ++code) expected.push_back(fmt::format("stream reset by peer (code {})", code));
  expected.push_back("kept");
  EXPECT_EQ(*seen, expected);
}

TEST_F(Streams, finish_ends_the_stream_and_close_reports_code_and_reason_to_the_peer) {
  auto [client, server] = connect();
  auto [body, info] = loop_.run([&]() -> awaitable<std::pair<std::string, quic::CloseInfo>> {
    auto stream = *co_await server.open_uni();
    std::string text = "control";
    co_await stream.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_await stream.finish();
    auto incoming = *co_await client.accept_uni();
    auto bytes = co_await read_all(incoming);
    server.close(42, "going away");
    auto closed = co_await client.closed();
    co_return std::pair{bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().message, closed};
  });
  EXPECT_EQ(body, "control");
  EXPECT_EQ(info.kind, quic::CloseInfo::Kind::Application);
  EXPECT_TRUE(info.by_peer);
  EXPECT_EQ(info.code, 42u);
  EXPECT_EQ(info.reason, "going away");
  EXPECT_TRUE(client.is_closed());
}

TEST_F(Streams, operations_fail_once_the_connection_is_closed) {
  auto [client, server] = connect();
  auto errors = loop_.run([&]() -> awaitable<std::vector<bool>> {
    auto stream = *co_await client.open_bi();
    auto pending_accept = server.accept_uni();
    client.close(0, "done");
    co_await client.closed();
    std::uint8_t byte = 0;
    auto read = co_await stream.read_some(std::span(&byte, 1));
    auto written = co_await stream.write(std::span(&byte, 1));
    auto opened = co_await client.open_bi();
    auto accepted = co_await std::move(pending_accept);
    co_return std::vector<bool>{!read, !written, !opened, !accepted};
  });
  EXPECT_EQ(errors, (std::vector<bool>{true, true, true, true}));
}

}  // namespace
}  // namespace bm::test

namespace bm::test {
namespace {

TEST_F(Streams, cancelled_waits_leave_later_streams_and_bytes_for_the_next_wait) {
  auto [client, server] = connect();
  auto [first_accept_cancelled, first_read_cancelled, accepted_byte] = loop_.run(
      [&]() -> awaitable<std::tuple<bool, bool, int>> {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        // Nothing to accept yet: the timer wins and the accept is cancelled.
        asio::steady_timer timer(executor, std::chrono::milliseconds(50));
        auto raced = co_await (server.accept_bi() || timer.async_wait(asio::use_awaitable));
        bool accept_cancelled = raced.index() == 1;

        auto stream = *co_await client.open_bi();
        std::uint8_t byte = 9;
        co_await stream.write(std::span(&byte, 1));
        auto incoming = co_await server.accept_bi();
        EXPECT_TRUE(incoming) << "the stream went to the cancelled accept";
        std::uint8_t got = 0;
        co_await incoming->read_some(std::span(&got, 1));

        // A read with nothing to read is cancelled; the next byte waits for the next read.
        timer.expires_after(std::chrono::milliseconds(50));
        auto read_race = co_await (incoming->read_some(std::span(&got, 1)) || timer.async_wait(asio::use_awaitable));
        bool read_cancelled = read_race.index() == 1;
        byte = 10;
        co_await stream.write(std::span(&byte, 1));
        auto n = co_await incoming->read_some(std::span(&got, 1));
        co_return std::tuple{accept_cancelled, read_cancelled, n && *n == 1 ? got : -1};
      });
  EXPECT_TRUE(first_accept_cancelled);
  EXPECT_TRUE(first_read_cancelled);
  EXPECT_EQ(accepted_byte, 10);
}

}  // namespace
}  // namespace bm::test

namespace bm::test {
namespace {

TEST(ManyClients, one_server_socket_serves_each_connection_its_own_streams) {
  Loop loop;
  Pki pki;
  auto server = make_server(loop, pki);
  constexpr int kClients = 8;
  std::vector<std::shared_ptr<quic::ClientEndpoint>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(make_client(loop, client_credentials(pki.client_material())));
  auto ok = loop.run([&]() -> awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [](std::shared_ptr<quic::ServerEndpoint> s) -> awaitable<void> {
          for (int i = 0; i < kClients; ++i) {
            auto connection = co_await s->accept();
            if (!connection) co_return;
            asio::co_spawn(co_await asio::this_coro::executor, echo_streams(*connection, 1), asio::detached);
          }
        }(server),
        asio::detached);
    int good = 0;
    std::vector<quic::Connection> connections;
    // All stay open together: the server tells their packets apart by connection ID.
    for (auto& client : clients) {
      auto connection = co_await client->connect_url(fmt::format("https://{}:{}/inner", kServerUuid, port_of(server)));
      EXPECT_TRUE(connection) << connection.error().message;
      if (connection) connections.push_back(*connection);
    }
    for (auto& connection : connections) good += co_await open_and_check(connection, 1, 50000);
    co_return good;
  });
  EXPECT_EQ(ok, kClients);
}

}  // namespace
}  // namespace bm::test

namespace bm::test {
namespace {

TEST_F(Streams, datagrams_reach_a_peer_that_takes_them) {
  quic::TransportSettings transport;
  transport.max_datagram_frame_size = 65536;
  auto [client, server] = connect(transport, transport);
  auto received = loop_.run([&]() -> awaitable<std::vector<std::vector<std::uint8_t>>> {
    for (std::uint8_t i = 0; i < 10; ++i) client.send_datagram(std::vector<std::uint8_t>(100 + i, i));
    std::vector<std::vector<std::uint8_t>> all;
    for (int i = 0; i < 10; ++i) {
      auto datagram = co_await server.receive_datagram();
      EXPECT_TRUE(datagram) << datagram.error().message;
      if (datagram) all.push_back(*datagram);
    }
    co_return all;
  });
  ASSERT_EQ(received.size(), 10u);
  for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(received[i], std::vector<std::uint8_t>(100 + i, i));
}

// Endpoints made on one strand work on it, and a task there drives both ends of a
// connection with every operation completing in place: data still flows both ways.
TEST(SharedStrand, endpoints_made_on_one_strand_carry_a_transfer_driven_from_it) {
  Loop loop;
  Pki pki;
  const asio::any_io_executor strand = asio::make_strand(loop.executor());
  auto server = make_server(loop, pki, nullptr, strand);
  auto client = make_client(loop, client_credentials(pki.client_material()), {}, strand);
  const auto data = pattern(4 * 1024 * 1024, 23);
  auto body = [&]() -> awaitable<std::pair<std::size_t, std::size_t>> {
    auto connection = co_await client->connect(kServerUuid, port_of(server));
    auto accepted = co_await server->accept();
    if (!connection || !accepted) {
      ADD_FAILURE() << "no connection";
      co_return std::pair{std::size_t{0}, std::size_t{0}};
    }
    EXPECT_TRUE(connection->executor() == strand);
    EXPECT_TRUE(accepted->executor() == strand);
    auto stream = *co_await connection->open_bi();
    auto send = [](quic::Stream s, const std::vector<std::uint8_t>& bytes) -> awaitable<void> {
      if (co_await s.write(bytes)) co_await s.finish();
    };
    asio::co_spawn(strand, send(stream, data), asio::detached);
    auto peer = *co_await accepted->accept_bi();
    // The server echoes what it reads while the client is still writing; it has counted
    // all before it finishes, so before the client's read ends.
    auto at_server = std::make_shared<std::size_t>(0);
    auto echo = [](quic::Stream s, std::shared_ptr<std::size_t> total) -> awaitable<void> {
      std::vector<std::uint8_t> buffer(16384);
      for (;;) {
        auto n = co_await s.read_some(buffer);
        if (!n || *n == 0) break;
        if (!co_await s.write(std::span(buffer.data(), *n))) break;
        *total += *n;
      }
      co_await s.finish();
    };
    asio::co_spawn(strand, echo(peer, at_server), asio::detached);
    auto back = co_await read_all(stream);
    EXPECT_TRUE(back && *back == data);
    co_return std::pair{*at_server, back ? back->size() : 0};
  };
  auto [at_server, back] = loop.run([&]() { return asio::co_spawn(strand, body(), asio::use_awaitable); }());
  EXPECT_EQ(at_server, data.size());
  EXPECT_EQ(back, data.size());
}

// Connects a client to a server whose connection window is small, both on one strand, and
// has `one_stream(client side, server side)` carry streams, several windows' worth in all,
// until one stalls or fails. Returns how many went through.
template <class OneStream>
int streams_through_a_small_window(OneStream one_stream, const std::string& name) {
  constexpr int kStreams = 64;
  Loop loop;
  Pki pki;
  const asio::any_io_executor strand = asio::make_strand(loop.executor());
  quic::TransportSettings small_window;
  small_window.connection_receive_window = 16 * 1024;
  auto server = make_server(loop, pki, &small_window, strand);
  auto client = make_client(loop, client_credentials(pki.client_material()), {}, strand);
  auto body = [&]() -> awaitable<int> {
    auto connection = co_await client->connect(kServerUuid, port_of(server));
    auto accepted = co_await server->accept();
    if (!connection || !accepted) {
      ADD_FAILURE() << "no connection";
      co_return 0;
    }
    int delivered = 0;
    for (; delivered < kStreams; ++delivered) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer deadline(strand, std::chrono::seconds(10));
      auto outcome = co_await (one_stream(*connection, *accepted) || deadline.async_wait(asio::use_awaitable));
      if (outcome.index() != 0) {
        ADD_FAILURE() << name << ": stream " << delivered << " stalled: the client ran out of credit";
        break;
      }
      if (!std::get<0>(outcome)) {
        ADD_FAILURE() << name << ": stream " << delivered << " failed";
        break;
      }
    }
    co_return delivered;
  };
  const int delivered = loop.run([&]() { return asio::co_spawn(strand, body(), asio::use_awaitable); }());
  EXPECT_EQ(delivered, kStreams) << name;
  return delivered;
}

// The QUIC library closes a stream once our side has ended and been acknowledged and the
// peer's last bytes and end have arrived, maybe while a read still waits for those bytes:
// they too must give their connection credit back, or the sender's window shrinks until
// it stalls. On one strand the read waits before the client sends, and the write and the
// finish complete in place, so the bytes and the end arrive together.
TEST(SharedStrand, bytes_that_arrive_as_a_stream_closes_return_their_credit) {
  const auto data = pattern(1000, 5);
  auto send_and_finish = [](quic::Stream s, const std::vector<std::uint8_t>& bytes) -> awaitable<bool> {
    if (!co_await s.write(bytes)) co_return false;
    co_return static_cast<bool>(co_await s.finish());
  };
  auto one_stream = [&](quic::Connection connection, quic::Connection accepted) -> awaitable<bool> {
    auto out = co_await connection.open_bi();
    if (!out) co_return false;
    const std::uint8_t header = 1;
    if (!co_await out->write(std::span(&header, 1))) co_return false;
    auto in = co_await accepted.accept_bi();
    if (!in || (co_await read_exactly(*in, 1)).size() != 1 || !co_await in->finish()) co_return false;
    // The client has seen the server's end, so the server's side is acknowledged.
    auto ended = co_await read_all(*out);
    if (!ended || !ended->empty()) co_return false;
    using namespace asio::experimental::awaitable_operators;
    auto [got, sent] = co_await (read_all(*in) && send_and_finish(*out, data));
    co_return sent && got && *got == data;
  };
  streams_through_a_small_window(one_stream, "closed on arrival");
}

// Bytes the application never read hold connection credit until they are thrown away:
// a stream the peer resets, one we stop reading, or one we drop after its end gives it
// back.
TEST(SharedStrand, unread_bytes_of_a_stream_ended_early_return_their_credit) {
  enum class Ending { PeerResets, ReadingStopped, DroppedAfterItsEnd };
  struct Case {
    const char* name;
    Ending ending;
  };
  const Case cases[] = {
      {"reset by the peer", Ending::PeerResets},
      {"reading stopped", Ending::ReadingStopped},
      {"dropped after its end", Ending::DroppedAfterItsEnd},
  };
  const auto data = pattern(1000, 9);
  // A later stream's byte arrives after all the client sent before it.
  auto after_the_rest = [](quic::Connection connection, quic::Connection accepted) -> awaitable<bool> {
    auto later = co_await connection.open_uni();
    const std::uint8_t byte = 2;
    if (!later || !co_await later->write(std::span(&byte, 1))) co_return false;
    auto later_in = co_await accepted.accept_uni();
    if (!later_in) co_return false;
    const auto read = co_await read_exactly(*later_in, 1);
    co_return read.size() == 1;
  };
  for (const Case& c : cases) {
    // One stream: its first byte is read and the rest, arrived in the same packet, stays
    // unread until the stream ends early.
    auto one_stream = [&](quic::Connection connection, quic::Connection accepted) -> awaitable<bool> {
      auto out = co_await connection.open_bi();
      if (!out || !co_await out->write(data)) co_return false;
      if (c.ending == Ending::DroppedAfterItsEnd && !co_await out->finish()) co_return false;
      auto in = co_await accepted.accept_bi();
      std::array<std::uint8_t, 1> first{};
      if (!in || !co_await in->read_some(first)) co_return false;
      switch (c.ending) {
        case Ending::ReadingStopped:
          in->stop_sending(1);
          co_return true;
        case Ending::DroppedAfterItsEnd:
          // The end has arrived when the stream is let go.
          co_return co_await after_the_rest(connection, accepted);
        case Ending::PeerResets:
          break;
      }
      out->reset(1);
      // The read then finds the bytes thrown away rather than reading them first.
      if (!co_await after_the_rest(connection, accepted)) co_return false;
      co_return !co_await in->read_some(first);
    };
    streams_through_a_small_window(one_stream, c.name);
  }
}

}  // namespace
}  // namespace bm::test
