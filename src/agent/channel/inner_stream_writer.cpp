#include "agent/channel/inner_stream_writer.h"

#include <string_view>
#include <vector>

#include "agent/base/agent_log.h"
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

// The frames of one write: the first taken by waiting, then those already queued
// behind it. Empty frames are skipped, each frame is cut to its announced length. A
// frame that waits alone is written from its own buffer; frames that waited together
// are copied back to back into one reused buffer, so a quiet instance never fills it.
struct Batch {
  Frame first;
  Frame bytes;
  std::vector<std::size_t> sizes;  // of each frame in bytes, for the log

  void add(Frame frame, const WriterWords& words) {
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
    if (sizes.empty()) {
      first = std::move(frame);
    } else {
      if (sizes.size() == 1) bytes.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(sizes[0]));
      bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
      // The bytes are in the batch now: the capture thread may reuse the buffer.
      captured_frame_buffers().give_back(std::move(frame));
    }
    sizes.push_back(size);
  }
  std::span<const std::uint8_t> data() const {
    if (sizes.size() == 1) return std::span(first).first(sizes[0]);
    return bytes;
  }
  void clear() {
    if (first.capacity() > 0) captured_frame_buffers().give_back(std::move(first));
    first = {};
    bytes.clear();
    sizes.clear();
  }
  std::size_t packet_bytes() const { return data().size() - sizes.size() * kFrameHeaderSize; }
};

}  // namespace

asio::awaitable<void> run_inner_stream_writer(ChannelSession session, SharedSendHalf inner_send) {
  const WriterWords words(session.is_initiator);
  // Reused for every write: a burst of packets costs one stream write and no allocation.
  Batch batch;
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
    batch.add(std::move(*frame), words);
    while (batch.data().size() < kWriteBatch) {
      auto next = session.send_buffer->try_get();
      if (!next) break;
      batch.add(std::move(*next), words);
    }
    if (batch.sizes.empty()) continue;
    Result<void> written;
    {
      auto half = co_await inner_send->lock();
      written = co_await (*half)->write_all(batch.data());
    }
    if (!written) {
      AGENT_LOG(PseudoWebTransport, Error, words.dir, "Failed to send packet: {}", written.error().message);
      co_return;
    }
    session.bytes_sent->fetch_add(batch.packet_bytes());
    for (std::size_t size : batch.sizes) {
      AGENT_LOG(PseudoWebTransport, Debug, words.dir,
                "Sending packet from channel session queue to pseudo webtransport server, size: {}{}", size,
                words.after);
    }
    // A waiting writer holds no captured buffer.
    batch.clear();
  }
}

}  // namespace bm::agent
