#include "agent/channel/data_stream_relay.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <tuple>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/base/agent_log.h"
#include "agent/channel/frame_codec.h"
#include "agent/channel/instance_stream_read.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kReaderPoll = 500ms;
constexpr std::chrono::milliseconds kSendRetryPause = 50ms;
constexpr std::size_t kWriteBatch = 64 * 1024;

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kAsTuple);
}

// The datagram's send; false once the session was cancelled before it went out. A
// failing send is tried again after a pause: the local peer may be briefly unable to
// take it, and the flow must not be reordered.
asio::awaitable<bool> send_datagram(const ChannelSession& session, std::string_view arrow,
                                    std::span<const std::uint8_t> payload) {
  for (;;) {
    if (session.cancelled->load()) co_return false;
    if (!session.webtransport_port.value_or(0)) {
      AGENT_LOG(PseudoWebTransport, Error, kDirNone, "{} No destination port for channel session", arrow);
    } else {
      auto socket = co_await session.udp_socket->lock();
      // A datagram to a local socket almost always goes out at once: only a full socket
      // buffer makes the send wait.
      std::error_code error;
      socket->non_blocking(true, error);
      if (!error) socket->send(asio::buffer(payload.data(), payload.size()), 0, error);
      if (error == asio::error::would_block) {
        std::tie(error, std::ignore) =
            co_await socket->async_send(asio::buffer(payload.data(), payload.size()), kAsTuple);
      }
      if (!error) co_return true;
      AGENT_LOG(PseudoWebTransport, Error, kDirNone, "{} Error sending UDP packet: {}", arrow, error.message());
    }
    co_await pause(kSendRetryPause);
  }
}

}  // namespace

std::shared_ptr<RelayQueue> make_relay_queue(const asio::any_io_executor& executor) {
  return std::make_shared<RelayQueue>(executor, kRelayQueueCapacity);
}

Result<udp::socket> bind_relay_socket(const asio::any_io_executor& executor, std::uint16_t peer_port) {
  udp::socket socket(executor);
  std::error_code error;
  socket.open(udp::v4(), error);
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (!error) socket.connect(udp::endpoint(asio::ip::address_v4::loopback(), peer_port), error);
  if (error) return fail(error.message());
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
  return duplicate;
}

asio::awaitable<void> receive_task_for_channel(ChannelSession session) {
  AGENT_LOG(PseudoWebTransport, Debug, kDirNone, "Starting receive task for channel");
  const std::string_view arrow = session.is_initiator ? "<--" : "        -->";
  if (!session.stream_pair || !session.udp_socket) {
    AGENT_LOG(PseudoWebTransport, Error, kDirNone, "No recv stream for channel session: {}", to_string(session));
    co_return;
  }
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
    for (FramePeek front = buffer->peek(); front.state != FrameState::kIncomplete; front = buffer->peek()) {
      if (front.state == FrameState::kOversized) {
        AGENT_LOG(PseudoWebTransport, Error, kDirNone, "{} Packet length {} exceeds maximum allowed size", arrow,
                  front.length);
        // The stream can no longer be read in step with its frames: the instance is over.
        session.cancel();
        co_return;
      }
      if (!co_await send_datagram(session, arrow, front.payload)) co_return;
      buffer->pop();
    }
  }
}

asio::awaitable<void> run_udp_relay_reader(SharedFlag cancelled, std::shared_ptr<RelayQueue> queue,
                                           udp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  std::error_code error;
  socket.non_blocking(true, error);
  // Left unfilled: only the pages that datagrams reach cost memory.
  auto buffer = std::make_unique_for_overwrite<std::array<std::uint8_t, kMaxFrameSize>>();
  asio::steady_timer timer(executor);
  while (!cancelled->load()) {
    std::size_t n = socket.receive(asio::buffer(buffer->data() + kFrameHeaderSize, kMaxFramePayload), 0, error);
    if (error == asio::error::would_block) {
      // Nothing waiting: sleep until a datagram comes, or look at the flag again.
      timer.expires_after(kReaderPoll);
      co_await (socket.async_wait(udp::socket::wait_read, kAsTuple) || timer.async_wait(kAsTuple));
      continue;
    }
    if (error) continue;  // e.g. the refusal of an earlier datagram, reported late
    write_frame_length(static_cast<std::uint32_t>(n), std::span(*buffer).first<kFrameHeaderSize>());
    Frame frame(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(kFrameHeaderSize + n));
    auto [sent] = co_await queue->async_send(std::error_code{}, std::move(frame), kAsTuple);
    if (sent) break;  // the writer has ended
  }
  queue->close();
}

asio::awaitable<void> run_data_stream_writer(bool is_initiator, SharedFlag cancelled,
                                             std::shared_ptr<RelayQueue> queue, SharedSendHalf send) {
  for (;;) {
    if (cancelled->load()) {
      if (!is_initiator) AGENT_LOG(ChannelSession, Debug, kDirResponder, "Queue sender task cancelled");
      break;
    }
    if (!is_initiator) AGENT_LOG(ChannelSession, Debug, kDirResponder, "Waiting for packet from channel session queue");
    auto [closed, frame] = co_await queue->async_receive(kAsTuple);
    if (closed) {
      if (!is_initiator) {
        AGENT_LOG(ChannelSession, Debug, kDirResponder, "Queue channel closed, stopping queue sender task");
      }
      break;
    }
    if (frame.empty()) {
      if (is_initiator) {
        AGENT_LOG(BaseWebTransport, Debug, kDirInitiator, "Ignoring empty packet in channel session queue");
      } else {
        AGENT_LOG(ChannelSession, Debug, kDirResponder, "Ignoring empty packet from channel session queue");
      }
      continue;
    }
    if (is_initiator) {
      AGENT_LOG(BaseWebTransport, Debug, kDirInitiator,
                "Sending packet from channel session queue to WebTransport server, size: {} (before)", frame.size());
    } else {
      AGENT_LOG(ChannelSession, Debug, kDirResponder, "Received packet from channel session queue, size: {}",
                frame.size());
      AGENT_LOG(ChannelSession, Debug, kDirResponder,
                "Sending packet from channel session queue to WebTransport server, size: {} (before)", frame.size());
    }
    // Frames already waiting go out in the same write: one hand-off to the stream for
    // many datagrams while the queue is busy.
    while (frame.size() < kWriteBatch &&
           queue->try_receive([&frame](std::error_code error, const Frame& next) {
             if (!error) frame.insert(frame.end(), next.begin(), next.end());
           })) {
    }
    Result<void> written;
    {
      auto half = co_await send->lock();
      written = co_await (*half)->write_all(frame);
    }
    if (!written) {
      if (is_initiator) {
        AGENT_LOG(BaseWebTransport, Error, kDirInitiator, "Failed to send packet: {}", written.error().message);
      } else {
        AGENT_LOG(ChannelSession, Error, kDirResponder, "Failed to send packet: {}", written.error().message);
      }
      break;
    }
    if (!is_initiator) {
      AGENT_LOG(ChannelSession, Debug, kDirResponder,
                "Sending packet from channel session queue to WebTransport server, size: {} (after)", frame.size());
    }
  }
  // The reader sees the queue closed at its next frame and ends too.
  queue->close();
}

}  // namespace bm::agent
