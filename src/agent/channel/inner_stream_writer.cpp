#include "agent/channel/inner_stream_writer.h"

#include <string_view>

#include "agent/base/agent_log.h"
#include "agent/channel/frame_codec.h"
#include "agent/packet/frame_buffer_pool.h"

namespace bm::agent {

asio::awaitable<void> run_inner_stream_writer(ChannelSession session, SharedSendHalf inner_send) {
  const std::string_view dir = session.is_initiator ? kDirInitiator : kDirResponder;
  // The two sides word the size lines slightly differently.
  const std::string_view before = session.is_initiator ? " (before)" : " before";
  const std::string_view after = session.is_initiator ? " (after)" : " after";
  for (;;) {
    if (session.cancelled->load()) {
      AGENT_LOG(PseudoWebTransport, Debug, dir, "{}",
                session.is_initiator ? "Pseudo sender task cancelled" : "Send buffer reader task cancelled");
      co_return;
    }
    AGENT_LOG(PseudoWebTransport, Debug, dir,
              "Waiting for packet to send to pseudo webtransport server from channel session queue");
    auto frame = co_await session.send_buffer->get();
    if (!frame || session.cancelled->load()) {
      AGENT_LOG(PseudoWebTransport, Debug, dir, "Send buffer closed or task cancelled, exiting");
      co_return;
    }
    AGENT_LOG(PseudoWebTransport, Debug, dir, "Received packet from channel session queue, size: {}", frame->size());
    if (frame->size() < kFrameHeaderSize) {
      AGENT_LOG(PseudoWebTransport, Debug, dir, "Ignoring empty packet in channel session queue");
      continue;
    }
    const std::size_t size =
        std::min<std::size_t>(frame->size(), kFrameHeaderSize + read_frame_length(std::span(*frame).first<4>()));
    AGENT_LOG(PseudoWebTransport, Debug, dir,
              "Sending packet from channel session queue to pseudo webtransport server, size: {}{}", size, before);
    Result<void> written;
    {
      auto half = co_await inner_send->lock();
      written = co_await (*half)->write_all(std::span(*frame).first(size));
    }
    if (!written) {
      AGENT_LOG(PseudoWebTransport, Error, dir, "Failed to send packet: {}", written.error().message);
      co_return;
    }
    session.bytes_sent->fetch_add(size - kFrameHeaderSize);
    captured_frame_buffers().give_back(std::move(*frame));
    AGENT_LOG(PseudoWebTransport, Debug, dir,
              "Sending packet from channel session queue to pseudo webtransport server, size: {}{}", size, after);
  }
}

}  // namespace bm::agent
