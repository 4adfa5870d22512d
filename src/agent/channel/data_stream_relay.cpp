#include "agent/channel/data_stream_relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/base/agent_log.h"
#include "agent/channel/datagram_run.h"
#include "agent/channel/frame_batch.h"
#include "agent/channel/frame_codec.h"
#include "agent/channel/instance_stream_read.h"
#include "agent/packet/frame_buffer_pool.h"
#include "common/socket_buffers.h"
#include "platform/udp_batching.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kSendRetryPause = 50ms;
constexpr std::size_t kWriteBatch = 64 * 1024;
// A relay socket takes the inner session's bursts: with the system's default buffer a
// burst of a fast inner connection overflows it and its packets are lost.
constexpr int kRelaySocketBufferBytes = 8 * 1024 * 1024;

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kAsTuple);
}

// Sends what is left of a run: all of it in one segmented send where the system can,
// else datagram by datagram. What went out is dropped from `left`; a failure leaves the
// rest for the next try.
std::error_code send_some(udp::socket& socket, std::span<const std::uint8_t>& left, std::size_t segment) {
  if (segment > 0 && segment < left.size() && platform::segmented_send_supported()) {
    long sent;
    do {
      sent = platform::send_segmented(socket.native_handle(), nullptr, 0, left, segment, MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
      left = {};
      return {};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    // Segmenting refused (no offload on the route): datagram by datagram below.
    if (errno != EIO && errno != EINVAL) return {errno, std::system_category()};
  }
  const std::size_t step = segment > 0 ? segment : left.size();
  std::error_code error;
  do {
    const std::size_t size = std::min(step, left.size());
    socket.send(asio::buffer(left.data(), size), 0, error);
    if (error) return error;
    left = left.subspan(size);
  } while (!left.empty());
  return {};
}

// The run's send; false once the session was cancelled before all of it went out. A
// failing send is tried again after a pause: the local peer may be briefly unable to
// take it, and the flow must not be reordered.
asio::awaitable<bool> send_run(const ChannelSession& session, std::string_view arrow, const DatagramRun& run) {
  std::span<const std::uint8_t> left = run.bytes();
  const std::size_t segment = run.count() > 1 ? run.segment() : 0;
  for (;;) {
    if (session.cancelled->load()) co_return false;
    if (!session.webtransport_port.value_or(0)) {
      AGENT_LOG(PseudoWebTransport, Error, kDirNone, "{} No destination port for channel session", arrow);
    } else {
      auto socket = co_await session.udp_socket->lock();
      // A datagram to a local socket almost always goes out at once (the socket is
      // non-blocking): only a full socket buffer makes the send wait.
      std::error_code error = send_some(*socket, left, segment);
      if (error == asio::error::would_block) {
        std::tie(error) = co_await socket->async_wait(udp::socket::wait_write, kAsTuple);
        if (!error) continue;
      }
      if (!error) co_return true;
      AGENT_LOG(PseudoWebTransport, Error, kDirNone, "{} Error sending UDP packet: {}", arrow, error.message());
    }
    co_await pause(kSendRetryPause);
  }
}

}  // namespace

std::shared_ptr<RelayQueue> make_relay_queue(const asio::any_io_executor& executor) {
  return std::make_shared<RelayQueue>(executor);
}

Result<udp::socket> bind_relay_socket(const asio::any_io_executor& executor, std::uint16_t peer_port) {
  udp::socket socket(executor);
  std::error_code error;
  socket.open(udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (!error) socket.connect(udp::endpoint(asio::ip::address_v4::loopback(), peer_port), error);
  if (error) return fail(error.message());
  enlarge_socket_buffers(socket.native_handle(), kRelaySocketBufferBytes);
  // A burst the local endpoint sends in one segmented write is read in one call.
  platform::enable_coalesced_receive(socket.native_handle());
  return socket;
}

Result<udp::socket> duplicate_socket(const asio::any_io_executor& executor, udp::socket& socket) {
  int copy = ::dup(socket.native_handle());
  if (copy < 0) return fail(os_error_text(errno));
  udp::socket duplicate(executor);
  std::error_code error;
  duplicate.assign(udp::v4(), copy, error);
  if (error) {
    ::close(copy);
    return fail(error.message());
  }
  // Every user of a relay socket sends and receives without blocking the loop.
  duplicate.non_blocking(true, error);
  if (error) return fail(error.message());
  return duplicate;
}

namespace {

asio::awaitable<void> relay_stream_to_socket(const ChannelSession& session) {
  const std::string_view arrow = session.is_initiator ? "<--" : "        -->";
  SharedRecvHalf recv = session.stream_pair->recv_stream;
  auto buffer = std::make_unique<FrameReassembly>();
  for (;;) {
    if (session.cancelled->load()) {
      AGENT_LOG(PseudoWebTransport, Debug, kDirNone, "{} Receive task cancelled", arrow);
      co_return;
    }
    StreamRead read = co_await read_instance_stream(recv, *buffer, session);
    switch (read.outcome) {
      case StreamRead::Outcome::kCancelled:
        continue;
      case StreamRead::Outcome::kError:
        AGENT_LOG(PseudoWebTransport, Error, kDirNone, "{} Error reading from recv stream: {}", arrow, read.error);
        co_return;
      case StreamRead::Outcome::kEnd:
        AGENT_LOG(PseudoWebTransport, Debug, kDirNone, "{} Recv stream closed", arrow);
        co_return;
      case StreamRead::Outcome::kData:
        AGENT_LOG(PseudoWebTransport, Debug, kDirNone, "{} Received {} bytes from channel", arrow, read.bytes);
        break;
    }
    // The frames of one read leave in as few sends as their sizes allow. The run lives
    // for one read, sized to it: a stream that waits for its next bytes holds no run.
    DatagramRun run(buffer->queued());
    for (FramePeek front = buffer->peek(); front.state != FrameState::kIncomplete; front = buffer->peek()) {
      if (front.state == FrameState::kOversized) {
        if (!run.empty()) co_await send_run(session, arrow, run);
        AGENT_LOG(PseudoWebTransport, Error, kDirNone, "{} Packet length {} exceeds maximum allowed size", arrow,
                  front.length);
        // The stream can no longer be read in step with its frames: the instance is over.
        session.cancel();
        co_return;
      }
      if (!run.takes(front.payload.size())) {
        if (!co_await send_run(session, arrow, run)) co_return;
        run.clear();
      }
      run.add(front.payload);
      buffer->pop();
    }
    if (!run.empty()) {
      if (!co_await send_run(session, arrow, run)) co_return;
      run.clear();
    }
  }
}

// One datagram's frame, in the room of an earlier one when the pool has a spare.
Frame frame_datagram(std::span<const std::uint8_t> payload) {
  Frame frame = relayed_frame_buffers().take(kFrameHeaderSize + payload.size());
  frame.resize(kFrameHeaderSize);
  write_frame_length(static_cast<std::uint32_t>(payload.size()), std::span(frame).first<kFrameHeaderSize>());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Datagrams a relay reader takes per read: with room for more than one, a read that
// fills fewer shows the socket empty, and the reader waits without another read first.
constexpr std::size_t kRelayReadSlots = 2;

// Where relay readers on this thread receive: a reader copies what it read into frames
// before it next waits, so the spaces serve them all and a waiting reader holds none.
// Pages are touched only as datagrams fill them.
std::span<std::uint8_t> relay_receive_space(std::size_t slot) {
  thread_local std::array<std::unique_ptr<std::uint8_t[]>, kRelayReadSlots> spaces;
  if (!spaces[slot]) spaces[slot] = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxFramePayload);
  return {spaces[slot].get(), kMaxFramePayload};
}

// Frames every datagram waiting on the socket, then sleeps until the next one arrives:
// one wake-up drains a whole burst. A run of packets the kernel hands over as one
// coalesced datagram is framed packet by packet, as if each had been read alone.
asio::awaitable<void> relay_socket_to_queue(const ChannelSession& session, RelayQueue& queue, udp::socket& socket) {
  platform::DatagramSlot slots[kRelayReadSlots];
  bool drained = false;
  while (!session.cancelled->load()) {
    if (drained) {
      drained = false;
      co_await socket.async_wait(udp::socket::wait_read, kAsTuple);
      continue;
    }
    for (std::size_t i = 0; i < kRelayReadSlots; ++i) slots[i].buffer = relay_receive_space(i);
    const int n = platform::receive_datagrams(socket.native_handle(), slots);
    if (n < 0) continue;  // e.g. the refusal of an earlier datagram, reported late
    const auto count = static_cast<std::size_t>(n);
    drained = count < kRelayReadSlots;
    std::span<const std::uint8_t> runs[kRelayReadSlots];
    for (std::size_t i = 0; i < count; ++i) runs[i] = slots[i].buffer.first(slots[i].size);
    // What is left to frame while the queue is full: the receive spaces are not ours
    // across a wait.
    std::vector<std::uint8_t> kept[kRelayReadSlots];
    bool own_copies = false;
    for (std::size_t i = 0; i < count; ++i) {
      std::span<const std::uint8_t>& received = runs[i];
      const std::size_t step = slots[i].segment > 0 ? slots[i].segment : received.size();
      // An empty datagram is relayed too, as an empty frame.
      do {
        const std::size_t size = std::min(step, received.size());
        Frame frame = frame_datagram(received.first(size));
        received = received.subspan(size);
        // A queue with room takes the frame on the spot (a refused frame is left untouched):
        // waiting always resumes through the executor, even when the wait is over at once.
        if (queue.frames.try_send(std::error_code{}, std::move(frame))) continue;
        if (!std::exchange(own_copies, true)) {
          for (std::size_t j = i; j < count; ++j) {
            kept[j].assign(runs[j].begin(), runs[j].end());
            runs[j] = kept[j];
          }
        }
        auto [closed] = co_await queue.frames.async_send(std::error_code{}, std::move(frame), kAsTuple);
        if (closed) co_return;  // the writer has ended
      } while (!received.empty());
    }
  }
}

// The log lines of the data stream writer: each end words them in its own area.
struct WriterWords {
  bool is_initiator;
  void cancelled() const {
    if (!is_initiator) AGENT_LOG(ChannelSession, Debug, kDirResponder, "Queue sender task cancelled");
  }
  void waiting() const {
    if (!is_initiator) AGENT_LOG(ChannelSession, Debug, kDirResponder, "Waiting for packet from channel session queue");
  }
  void closed() const {
    if (!is_initiator) AGENT_LOG(ChannelSession, Debug, kDirResponder, "Queue channel closed, stopping queue sender task");
  }
  void empty() const {
    if (is_initiator) {
      AGENT_LOG(BaseWebTransport, Debug, kDirInitiator, "Ignoring empty packet in channel session queue");
    } else {
      AGENT_LOG(ChannelSession, Debug, kDirResponder, "Ignoring empty packet from channel session queue");
    }
  }
  void before(std::size_t size) const {
    if (is_initiator) {
      AGENT_LOG(BaseWebTransport, Debug, kDirInitiator,
                "Sending packet from channel session queue to WebTransport server, size: {} (before)", size);
    } else {
      AGENT_LOG(ChannelSession, Debug, kDirResponder, "Received packet from channel session queue, size: {}", size);
      AGENT_LOG(ChannelSession, Debug, kDirResponder,
                "Sending packet from channel session queue to WebTransport server, size: {} (before)", size);
    }
  }
  void failed(const std::string& error) const {
    if (is_initiator) {
      AGENT_LOG(BaseWebTransport, Error, kDirInitiator, "Failed to send packet: {}", error);
    } else {
      AGENT_LOG(ChannelSession, Error, kDirResponder, "Failed to send packet: {}", error);
    }
  }
  // One line per frame of the write, as for a write per frame.
  void after(const FrameBatch& batch) const {
    if (is_initiator || !log_enabled(LogArea::ChannelSession, LogLevel::Debug)) return;
    for (const auto& piece : batch.pieces()) {
      AGENT_LOG(ChannelSession, Debug, kDirResponder,
                "Sending packet from channel session queue to WebTransport server, size: {} (after)", piece.size());
    }
  }
};

asio::awaitable<void> relay_queue_to_stream(const ChannelSession& session, RelayQueue& queue, SharedSendHalf send) {
  const WriterWords words{session.is_initiator};
  // Frames waiting together leave in one write: one hand-off to the stream for many
  // datagrams while the queue is busy.
  FrameBatch batch(relayed_frame_buffers());
  for (;;) {
    if (session.cancelled->load()) {
      words.cancelled();
      co_return;
    }
    words.waiting();
    auto [closed, frame] = co_await queue.frames.async_receive(kAsTuple);
    if (closed) {
      if (session.cancelled->load()) {
        words.cancelled();
      } else {
        words.closed();
      }
      co_return;
    }
    if (frame.empty()) {
      words.empty();
      continue;
    }
    const std::size_t first_size = frame.size();
    words.before(first_size);
    batch.add(std::move(frame), first_size);
    while (batch.bytes() < kWriteBatch && queue.frames.try_receive([&](std::error_code error, Frame next) {
      if (error) return relayed_frame_buffers().give_back(std::move(next));
      const std::size_t size = next.size();
      if (size == 0) {
        words.empty();
        return relayed_frame_buffers().give_back(std::move(next));
      }
      words.before(size);
      batch.add(std::move(next), size);
    })) {
    }
    Result<void> written;
    {
      auto half = co_await send->lock();
      written = co_await (*half)->write_pieces(batch.pieces());
    }
    if (!written) {
      batch.clear();
      words.failed(written.error().message);
      co_return;
    }
    words.after(batch);
    batch.clear();
  }
}

}  // namespace

asio::awaitable<void> receive_task_for_channel(ChannelSession session) {
  AGENT_LOG(PseudoWebTransport, Debug, kDirNone, "Starting receive task for channel");
  if (!session.stream_pair || !session.udp_socket) {
    AGENT_LOG(PseudoWebTransport, Error, kDirNone, "No recv stream for channel session: {}", to_string(session));
    co_return;
  }
  co_await session.until_cancelled(relay_stream_to_socket(session));
}

asio::awaitable<void> run_udp_relay_reader(ChannelSession session, std::shared_ptr<RelayQueue> queue,
                                           udp::socket socket) {
  co_await session.until_cancelled(relay_socket_to_queue(session, *queue, socket));
  queue->close();
}

asio::awaitable<void> run_data_stream_writer(ChannelSession session, std::shared_ptr<RelayQueue> queue,
                                             SharedSendHalf send) {
  co_await session.until_cancelled(relay_queue_to_stream(session, *queue, std::move(send)));
  // The reader sees the queue closed at its next frame and ends too.
  queue->close();
}

}  // namespace bm::agent
