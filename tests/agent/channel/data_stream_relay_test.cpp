// The relay between a UDP relay socket and a data stream, with real UDP sockets on
// 127.0.0.1 and stream halves that a test feeds and reads.
#include "agent/channel/data_stream_relay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "agent/channel/frame_codec.h"
#include "agent/support/captured_log.h"
#include "agent/support/debug_logging.h"
#include "agent/support/recording_send_half.h"
#include "agent/support/run_coroutine.h"
#include "platform/udp_batching.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A receive half that hands out the chunks a test pushes, one per read, as much of each
// as the reader has room for (the rest comes with the next read); closing ends it.
class ScriptedRecvHalf final : public RecvStreamHalf {
 public:
  using Chunks = asio::experimental::concurrent_channel<void(std::error_code, Bytes)>;
  explicit ScriptedRecvHalf(std::shared_ptr<Chunks> chunks) : chunks_(std::move(chunks)) {}
  std::uint64_t id() const override { return 1; }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    if (rest_.empty()) {
      auto [closed, chunk] = co_await chunks_->async_receive(kAsTuple);
      if (closed) co_return 0;
      rest_ = std::move(chunk);
    }
    const std::size_t n = std::min(rest_.size(), buffer.size());
    std::copy_n(rest_.begin(), n, buffer.begin());
    rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }

 private:
  std::shared_ptr<Chunks> chunks_;
  Bytes rest_;
};

Bytes frame_of(const Bytes& payload) { return *make_frame(payload); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes payload(std::size_t n, std::uint8_t seed) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return bytes;
}

// The local WebTransport endpoint's side: a UDP socket on 127.0.0.1 that the relay
// socket is connected to.
struct LocalPeer {
  explicit LocalPeer(const asio::any_io_executor& executor)
      : socket(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  // The next datagram, or none within the limit.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 2s) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Bytes buffer(70000);
    ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  udp::socket socket;
};

struct RelayRig {
  explicit RelayRig(int threads = 4) : runtime(threads) { bind(); }
  ThreadedRuntime runtime;
  asio::any_io_executor executor = runtime.executor();
  LocalPeer peer{executor};
  std::shared_ptr<ScriptedRecvHalf::Chunks> chunks = std::make_shared<ScriptedRecvHalf::Chunks>(executor, 64);
  std::shared_ptr<RecordingSendHalf::Record> written = std::make_shared<RecordingSendHalf::Record>();
  ChannelSession session = ChannelSession::create(executor, /*is_initiator=*/true);
  udp::socket relay_socket{executor};

  void bind() {
    auto socket = bind_relay_socket(executor, peer.port());
    EXPECT_TRUE(socket) << socket.error().message;
    relay_socket = std::move(*socket);
    auto own = duplicate_socket(executor, relay_socket);
    EXPECT_TRUE(own);
    session.udp_socket = make_async_guarded<udp::socket>(executor, std::move(*own));
    session.webtransport_port = peer.port();
    session.stream_pair = StreamPair::wrap(executor, std::make_unique<RecordingSendHalf>(written),
                                           std::make_unique<ScriptedRecvHalf>(chunks));
  }
  // The bytes the data stream writer wrote so far, back to back.
  Bytes stream_bytes() const {
    std::lock_guard lock(written->mutex);
    Bytes all;
    for (const Bytes& write : written->writes) all.insert(all.end(), write.begin(), write.end());
    return all;
  }
  void push(Bytes chunk) { EXPECT_TRUE(chunks->try_send(std::error_code{}, std::move(chunk))); }
  std::uint16_t relay_port() const { return relay_socket.local_endpoint().port(); }
};

TEST(DataStreamRelay, frames_from_the_data_stream_leave_as_one_datagram_each_once_complete) {
  RelayRig rig;
  auto task = asio::co_spawn(rig.executor, receive_task_for_channel(rig.session), asio::use_future);
  const Bytes small = payload(3, 1), big = payload(kMaxFramePayload, 2), next = payload(1200, 3);
  Bytes split = frame_of(small);
  rig.push(Bytes(split.begin(), split.begin() + 2));  // header not yet complete
  EXPECT_FALSE(rig.peer.receive(200ms)) << "a partial frame was relayed";
  rig.push(Bytes(split.begin() + 2, split.end()));
  EXPECT_EQ(rig.peer.receive(), small);
  // An empty frame goes out as an empty datagram once something follows it; two frames in
  // one read both go out.
  rig.push(concat({frame_of({}), frame_of(next), frame_of(small)}));
  EXPECT_EQ(rig.peer.receive(), Bytes{});
  EXPECT_EQ(rig.peer.receive(), next);
  EXPECT_EQ(rig.peer.receive(), small);
  // The largest frame fills the reassembly buffer exactly (sent in pieces as a stream
  // would deliver it). Loopback UDP takes at most 65,507 bytes, so its send fails and is
  // retried until the session ends.
  Bytes whole = frame_of(big);
  rig.push(Bytes(whole.begin(), whole.begin() + 30000));
  rig.push(Bytes(whole.begin() + 30000, whole.end()));
  EXPECT_FALSE(rig.peer.receive(300ms));
  rig.session.cancel();
  EXPECT_EQ(task.wait_for(3s), std::future_status::ready) << "the retry loop ignored the cancellation";
}

TEST(DataStreamRelay, runs_of_frames_reach_the_local_peer_as_the_same_datagrams_in_order) {
  RelayRig rig;
  auto task = asio::co_spawn(rig.executor, receive_task_for_channel(rig.session), asio::use_future);
  // Equal sizes then a shorter one (one segmented send), a larger one that starts the
  // next run, and an empty one, all in one read.
  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 5; ++i) sent.push_back(payload(1200, i));
  sent.push_back(payload(300, 6));
  sent.push_back(payload(1300, 7));
  sent.push_back(payload(1300, 8));
  sent.push_back(Bytes{});
  sent.push_back(payload(20, 9));
  Bytes stream;
  for (const Bytes& datagram : sent) stream = concat({stream, frame_of(datagram)});
  rig.push(stream);
  for (const Bytes& datagram : sent) EXPECT_EQ(rig.peer.receive(), datagram);
  rig.session.cancel();
  EXPECT_EQ(task.wait_for(3s), std::future_status::ready);
}

TEST(DataStreamRelay, an_oversized_length_ends_the_relay_and_the_instance) {
  RelayRig rig;
  auto task = asio::co_spawn(rig.executor, receive_task_for_channel(rig.session), asio::use_future);
  Bytes oversized = {0x00, 0x01, 0x00, 0x01, 0xAA};  // 65,537
  rig.push(concat({frame_of(payload(10, 4)), oversized, frame_of(payload(10, 5))}));
  EXPECT_EQ(rig.peer.receive(), payload(10, 4));
  ASSERT_EQ(task.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(rig.session.cancelled->load());
  EXPECT_FALSE(rig.peer.receive(200ms)) << "bytes after a framing error were relayed";
}

TEST(DataStreamRelay, the_stream_ending_ends_the_receive_task) {
  RelayRig rig;
  auto task = asio::co_spawn(rig.executor, receive_task_for_channel(rig.session), asio::use_future);
  rig.chunks->close();
  EXPECT_EQ(task.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(rig.session.cancelled->load());
}

TEST(DataStreamRelay, cancelling_the_instance_wakes_an_idle_receive_task_at_once) {
  RelayRig rig;
  // The stream stays silent: only the cancellation can end the waiting read.
  auto task = asio::co_spawn(rig.session.executor, receive_task_for_channel(rig.session), asio::use_future);
  EXPECT_EQ(task.wait_for(100ms), std::future_status::timeout);
  rig.session.cancel();
  EXPECT_EQ(task.wait_for(3s), std::future_status::ready) << "the idle read missed the cancellation";
}

TEST(DataStreamRelay, datagrams_of_the_local_peer_go_onto_the_data_stream_as_frames) {
  RelayRig rig;
  auto queue = make_relay_queue(rig.executor);
  auto reader_socket = duplicate_socket(rig.executor, rig.relay_socket);
  ASSERT_TRUE(reader_socket);
  auto reader = asio::co_spawn(rig.session.executor, run_udp_relay_reader(rig.session, queue, std::move(*reader_socket)),
                               asio::use_future);
  auto writer = asio::co_spawn(rig.session.executor,
                               run_data_stream_writer(rig.session, queue, rig.session.stream_pair->send_stream),
                               asio::use_future);

  const udp::endpoint relay(asio::ip::address_v4::loopback(), rig.relay_port());
  // A stranger on this host is not the relay's peer: its datagram is never relayed.
  udp::socket stranger(rig.executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  stranger.send_to(asio::buffer(payload(50, 9)), relay);
  std::vector<Bytes> sent = {Bytes{}, payload(1, 1), payload(1400, 2), payload(65507, 3)};
  for (const Bytes& datagram : sent) rig.peer.socket.send_to(asio::buffer(datagram), relay);
  // A run the peer sends in one segmented write: one frame per packet all the same.
  Bytes run;
  for (std::uint8_t i = 0; i < 4; ++i) {
    sent.push_back(payload(1000, static_cast<std::uint8_t>(10 + i)));
    run = concat({run, sent.back()});
  }
  sent.push_back(payload(10, 20));
  run = concat({run, sent.back()});
  ASSERT_GE(platform::send_segmented(rig.peer.socket.native_handle(), reinterpret_cast<const sockaddr*>(relay.data()),
                                     static_cast<socklen_t>(relay.size()), run, 1000, 0),
            0)
      << std::strerror(errno);

  // Frames waiting together may leave in one write: the stream carries them back to back.
  Bytes expected;
  for (const Bytes& datagram : sent) expected = concat({expected, frame_of(datagram)});
  rig.written->wait_for_bytes(expected.size(), 10s);
  EXPECT_EQ(rig.stream_bytes(), expected);
  rig.session.cancel();
  EXPECT_EQ(reader.wait_for(2s), std::future_status::ready) << "the reader missed the cancellation";
  EXPECT_EQ(writer.wait_for(2s), std::future_status::ready) << "the writer outlived its reader";
}

// Frames that leave in one write are logged one by one, as frames written one by one are.
TEST(DataStreamRelay, the_responder_writer_logs_each_frame_of_a_batched_write) {
  DebugLogging debug;
  CapturedLog log;
  RelayRig rig;
  ChannelSession responder = ChannelSession::create(rig.executor, /*is_initiator=*/false);
  responder.stream_pair = rig.session.stream_pair;
  auto queue = make_relay_queue(rig.executor);
  const std::vector<Bytes> frames = {frame_of(payload(10, 1)), frame_of(payload(20, 2)), frame_of(payload(30, 3))};
  for (const Bytes& frame : frames) ASSERT_TRUE(queue->frames.try_send(std::error_code{}, frame));
  auto writer = asio::co_spawn(responder.executor,
                               run_data_stream_writer(responder, queue, responder.stream_pair->send_stream),
                               asio::use_future);
  ASSERT_TRUE(rig.written->wait_for_bytes(14 + 24 + 34, 10s));
  queue->close();
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(rig.written->writes.size(), 1u) << "the frames waiting together left in one write";
  for (const char* step : {"before", "after"}) {
    for (const Bytes& frame : frames) {
      const std::string line = "[CHANNEL SESSION] [DEBUG] [<--] Sending packet from channel session queue to "
                               "WebTransport server, size: " +
                               std::to_string(frame.size()) + " (" + step + ")";
      EXPECT_TRUE(log.contains_line(line)) << line << "\n" << log.text();
    }
  }
}

TEST(DataStreamRelay, a_reader_waiting_for_room_keeps_the_rest_of_its_run_while_other_readers_receive) {
  // One thread: every reader receives into the same space.
  RelayRig rig(1);
  LocalPeer other_peer(rig.executor);
  auto other_socket = bind_relay_socket(rig.executor, other_peer.port());
  ASSERT_TRUE(other_socket);
  const udp::endpoint relay(asio::ip::address_v4::loopback(), rig.relay_port());
  const udp::endpoint other_relay(asio::ip::address_v4::loopback(), other_socket->local_endpoint().port());

  // Datagrams that fill the queue all but two places, then a run of five: the third
  // packet of the run finds the queue full while two are still to be framed.
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i + 2 < kRelayQueueCapacity; ++i) {
    sent.push_back(payload(100, static_cast<std::uint8_t>(i)));
    rig.peer.socket.send_to(asio::buffer(sent.back()), relay);
  }
  Bytes run;
  for (std::uint8_t i = 0; i < 5; ++i) {
    sent.push_back(payload(1000, static_cast<std::uint8_t>(100 + i)));
    run = concat({run, sent.back()});
  }
  ASSERT_GE(platform::send_segmented(rig.peer.socket.native_handle(), reinterpret_cast<const sockaddr*>(relay.data()),
                                     static_cast<socklen_t>(relay.size()), run, 1000, 0),
            0)
      << std::strerror(errno);
  auto queue = make_relay_queue(rig.executor);
  auto reader_socket = duplicate_socket(rig.executor, rig.relay_socket);
  ASSERT_TRUE(reader_socket);
  auto reader = asio::co_spawn(rig.session.executor, run_udp_relay_reader(rig.session, queue, std::move(*reader_socket)),
                               asio::use_future);
  // Everything read from the socket means the reader waits for room with the rest of the run.
  pollfd pending{rig.relay_socket.native_handle(), POLLIN, 0};
  for (int i = 0; i < 500 && ::poll(&pending, 1, 0) == 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::poll(&pending, 1, 0), 0) << "the reader did not take the run";

  // Another instance's reader receives a large datagram meanwhile, on the same thread.
  auto other_written = std::make_shared<RecordingSendHalf::Record>();
  auto other_send = StreamPair::wrap(rig.executor, std::make_unique<RecordingSendHalf>(other_written),
                                     std::make_unique<ScriptedRecvHalf>(rig.chunks))
                        .send_stream;
  auto other_queue = make_relay_queue(rig.executor);
  auto other_reader = asio::co_spawn(
      rig.session.executor, run_udp_relay_reader(rig.session, other_queue, std::move(*other_socket)), asio::use_future);
  auto other_writer =
      asio::co_spawn(rig.session.executor, run_data_stream_writer(rig.session, other_queue, other_send), asio::use_future);
  const Bytes large(60000, 0xEE);
  other_peer.socket.send_to(asio::buffer(large), other_relay);
  ASSERT_TRUE(other_written->wait_for_writes(1, 3s));

  auto writer = asio::co_spawn(rig.session.executor,
                               run_data_stream_writer(rig.session, queue, rig.session.stream_pair->send_stream),
                               asio::use_future);
  Bytes expected;
  for (const Bytes& datagram : sent) expected = concat({expected, frame_of(datagram)});
  rig.written->wait_for_bytes(expected.size(), 10s);
  EXPECT_EQ(rig.stream_bytes(), expected);
  rig.session.cancel();
  for (auto* task : {&reader, &writer, &other_reader, &other_writer}) {
    EXPECT_EQ(task->wait_for(2s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace bm::agent
