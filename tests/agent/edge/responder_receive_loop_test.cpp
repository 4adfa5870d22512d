// The responder's receive loop over a scripted inner stream: frames split across reads
// are put together, and the frame accounting lines come in the order of the work.
#include "agent/edge/responder_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "agent/channel/frame_codec.h"
#include "agent/support/captured_log.h"
#include "agent/support/debug_logging.h"
#include "agent/support/run_coroutine.h"

namespace bm::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands out the given chunks, one per read, then ends the stream.
class ChunkedRecvHalf final : public RecvStreamHalf {
 public:
  explicit ChunkedRecvHalf(std::deque<Bytes> chunks) : chunks_(std::move(chunks)) {}
  std::uint64_t id() const override { return 1; }
  // Each call takes one whole chunk from the queue and copies what fits. Bytes beyond the buffer
  // go with the chunk, so a scripted chunk must not be larger than the buffer the loop reads into.
  // Once the queue is empty the result is 0, which the loop takes as the end of the stream.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    if (chunks_.empty()) co_return 0;
    Bytes chunk = std::move(chunks_.front());
    chunks_.pop_front();
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    co_return n;
  }

 private:
  std::deque<Bytes> chunks_;
};


TEST(ResponderReceiveLoop, frame_accounting_lines_follow_the_frames_across_reads) {
  // The accounting lines are debug messages, so debug logging has to be on before the loop runs.
  DebugLogging debug;
  CapturedLog log;
  asio::io_context io;
  // A frame is a length of four bytes followed by the payload, so the two frames take 9 and 10
  // bytes. The first read is then 9 + 3 = 12 bytes and the second 10 - 3 = 7, the two sizes in the
  // expected lines.
  const Bytes first = *make_frame(Bytes(5, 0x45));
  const Bytes second = *make_frame(Bytes(6, 0x45));
  // The first read holds the first frame and three bytes of the second one's length.
  Bytes read1 = first;
  read1.insert(read1.end(), second.begin(), second.begin() + 3);
  std::deque<Bytes> chunks = {read1, Bytes(second.begin() + 3, second.end())};
  ChannelSession session = ChannelSession::create(io.get_executor(), /*is_initiator=*/false);
  auto recv = make_async_guarded<std::unique_ptr<RecvStreamHalf>>(io.get_executor(),
                                                                  std::make_unique<ChunkedRecvHalf>(chunks));
  std::vector<std::size_t> handed;
  // Records the payload size without the length bytes. The sizes 5 and 6 therefore show that the
  // second frame was joined from both reads and given out once.
  FrameHandler handler = [&handed](std::span<const std::uint8_t> payload) -> asio::awaitable<bool> {
    handed.push_back(payload.size());
    co_return true;
  };
  run_coroutine(io, run_instance_receive_loop(recv, session, responder_receive_words(), handler));

  EXPECT_EQ(handed, (std::vector<std::size_t>{5, 6}));
  // After the first frame three bytes are left, one too few for a length, so the next length is
  // reported as 0 and the bytes stay queued. With the second read the queue holds 3 + 7 = 10
  // bytes, exactly the second frame, and nothing remains.
  const std::vector<std::string> wanted = {
      "Received 12 bytes from pseudo webtransport client (at responder side",
      "Packet_length: 5",
      "Remaining queued_size after processing packet: 3",
      "Next packet_length: 0",
      "Not enough data to read length indicator, queued_size: 3",
      "Received 7 bytes from pseudo webtransport client (at responder side",
      "Packet_length: 6",
      "Remaining queued_size after processing packet: 0",
      "Next packet_length: 0",
      "Not enough data to read length indicator, queued_size: 0",
  };
  std::vector<std::string> seen;
  // Lines of other components and the "Waiting" lines are left out, and the rest is compared in
  // full and in order. A new debug line with this prefix would make the comparison fail.
  for (const auto& message : log.messages()) {
    const std::string prefix = "[PSEUDO WEBTRANSPORT] [DEBUG] [<--] ";
    if (message.starts_with(prefix) && !message.starts_with(prefix + "Waiting")) seen.push_back(message.substr(prefix.size()));
  }
  EXPECT_EQ(seen, wanted) << log.text();
  EXPECT_TRUE(log.contains_line("[PSEUDO WEBTRANSPORT] [WARN] [<--] Server closed the connection")) << log.text();
}

}  // namespace
}  // namespace bm::agent
