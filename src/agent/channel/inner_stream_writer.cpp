#include "agent/channel/inner_stream_writer.h"

#include <string_view>
#include <vector>

#include "agent/base/agent_log.h"
#include "agent/channel/frame_batch.h"
#include "agent/channel/frame_codec.h"
#include "agent/packet/frame_buffer_pool.h"

namespace bm::agent {
namespace {

// Frames waiting together leave in one write of up to this many bytes.
constexpr std::size_t kWriteBatch = 64 * 1024;

struct WriterWords {
  std::string_view dir;
  // The two sides word the size lines slightly differently.
  std::string_view before;
  std::string_view after;

  explicit WriterWords(bool is_initiator)
      : dir(is_initiator ? kDirInitiator : kDirResponder),
        before(is_initiator ? " (before)" : " before"),
        after(is_initiator ? " (after)" : " after") {}
};

// Adds a frame to the batch of one write, cut to its announced length; an empty frame
// is skipped, its buffer given back at once.
void add_frame(FrameBatch& batch, Frame frame, const WriterWords& words) {
  AGENT_LOG(PseudoWebTransport, Debug, words.dir, "Received packet from channel session queue, size: {}",
            frame.size());
  if (frame.size() < kFrameHeaderSize) {
    AGENT_LOG(PseudoWebTransport, Debug, words.dir, "Ignoring empty packet in channel session queue");
    captured_frame_buffers().give_back(std::move(frame));
    return;
  }
  const std::size_t size =
      std::min<std::size_t>(frame.size(), kFrameHeaderSize + read_frame_length(std::span(frame).first<4>()));
  AGENT_LOG(PseudoWebTransport, Debug, words.dir,
            "Sending packet from channel session queue to pseudo webtransport server, size: {}{}", size,
            words.before);
  batch.add(std::move(frame), size);
}

}  // namespace

asio::awaitable<void> run_inner_stream_writer(ChannelSession session, SharedSendHalf inner_send) {
  const WriterWords words(session.is_initiator);
  // Reused for every write: a burst of packets costs one stream write and no allocation.
  FrameBatch batch(captured_frame_buffers());
  for (;;) {
    if (session.cancelled->load()) {
      AGENT_LOG(PseudoWebTransport, Debug, words.dir, "{}",
                session.is_initiator ? "Pseudo sender task cancelled" : "Send buffer reader task cancelled");
      co_return;
    }
    AGENT_LOG(PseudoWebTransport, Debug, words.dir,
              "Waiting for packet to send to pseudo webtransport server from channel session queue");
    auto frame = co_await session.send_buffer->get();
    if (!frame || session.cancelled->load()) {
      AGENT_LOG(PseudoWebTransport, Debug, words.dir, "Send buffer closed or task cancelled, exiting");
      co_return;
    }
    add_frame(batch, std::move(*frame), words);
    while (batch.bytes() < kWriteBatch) {
      auto next = session.send_buffer->try_get();
      if (!next) break;
      add_frame(batch, std::move(*next), words);
    }
    if (batch.empty()) continue;
    Result<void> written;
    {
      auto half = co_await inner_send->lock();
      written = co_await (*half)->write_pieces(batch.pieces());
    }
    if (!written) {
      AGENT_LOG(PseudoWebTransport, Error, words.dir, "Failed to send packet: {}", written.error().message);
      co_return;
    }
    session.bytes_sent->fetch_add(batch.bytes() - batch.count() * kFrameHeaderSize);
    for (std::span<const std::uint8_t> piece : batch.pieces()) {
      AGENT_LOG(PseudoWebTransport, Debug, words.dir,
                "Sending packet from channel session queue to pseudo webtransport server, size: {}{}", piece.size(),
                words.after);
    }
    // A waiting writer holds no captured buffer.
    batch.clear();
  }
}

}  // namespace bm::agent
