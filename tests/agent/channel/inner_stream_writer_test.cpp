// The inner stream writer: frames from a session's send buffer to the inner stream.
#include "agent/channel/inner_stream_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "agent/channel/frame_codec.h"
#include "agent/support/recording_send_half.h"
#include "agent/support/run_coroutine.h"

namespace bm::agent {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The result is dereferenced unchecked, so payload_size must stay within the frame limit.
Bytes frame_of(std::size_t payload_size, std::uint8_t fill) { return *make_frame(Bytes(payload_size, fill)); }

// Runs the writer on real threads against a recording stream. Frames put before start() are all
// waiting when the writer first looks, which makes the batching in these tests repeatable.
struct WriterRig {
  ThreadedRuntime runtime{2};
  std::shared_ptr<RecordingSendHalf::Record> record = std::make_shared<RecordingSendHalf::Record>();
  ChannelSession session = ChannelSession::create(runtime.executor(), /*is_initiator=*/true);
  std::future<void> writer;

  void start() {
    auto send = make_async_guarded<std::unique_ptr<SendStreamHalf>>(runtime.executor(),
                                                                     std::make_unique<RecordingSendHalf>(record));
    writer = asio::co_spawn(session.executor, run_inner_stream_writer(session, send), asio::use_future);
  }
  // Waits without asking the writer to stop; it ends after session.cancel() or a failed write.
  bool ended(std::chrono::milliseconds limit = 5s) { return writer.wait_for(limit) == std::future_status::ready; }
  // Copied under the lock because the writer records from a runtime thread.
  std::vector<Bytes> writes() {
    std::lock_guard lock(record->mutex);
    return record->writes;
  }
};

TEST(InnerStreamWriter, frames_queued_together_leave_in_one_write_cut_to_their_announced_length) {
  WriterRig rig;
  Bytes first = frame_of(3, 0xaa);
  Bytes longer = frame_of(5, 0xbb);
  Bytes padded = longer;
  padded.insert(padded.end(), {1, 2, 3});  // bytes behind the announced length
  Bytes empty_packet = frame_of(0, 0);
  rig.session.send_buffer->put(first);
  rig.session.send_buffer->put(Bytes{0, 0});  // shorter than a length prefix: skipped
  rig.session.send_buffer->put(padded);
  rig.session.send_buffer->put(empty_packet);
  rig.start();
  ASSERT_TRUE(rig.record->wait_for_writes(1, 5s));

  // 7 + 9 + 4 = 20 bytes in one write: the padding is cut off, the two-byte entry is gone, and the
  // empty packet still sends its prefix.
  Bytes expected = first;
  expected.insert(expected.end(), longer.begin(), longer.end());
  expected.insert(expected.end(), empty_packet.begin(), empty_packet.end());
  EXPECT_EQ(rig.writes(), std::vector<Bytes>{expected});

  // A frame queued once the writer waits again goes in a write of its own.
  Bytes later = frame_of(2, 0xcc);
  rig.session.send_buffer->put(later);
  ASSERT_TRUE(rig.record->wait_for_writes(2, 5s));
  EXPECT_EQ(rig.writes().back(), later);

  // The writer counts after the recorder has seen the write, so the counter is read once the
  // writer has ended. 3 + 5 + 0 + 2 = 10, without prefixes.
  rig.session.cancel();
  EXPECT_TRUE(rig.ended());
  // Counted after each write: packet bytes only, of both writes.
  EXPECT_EQ(rig.session.bytes_sent->load(), 10u);
}

TEST(InnerStreamWriter, a_burst_is_cut_into_writes_of_about_64_kib) {
  WriterRig rig;
  for (std::uint8_t i = 0; i < 3; ++i) rig.session.send_buffer->put(frame_of(40000, i));
  rig.start();
  ASSERT_TRUE(rig.record->wait_for_writes(2, 5s));
  auto writes = rig.writes();
  ASSERT_EQ(writes.size(), 2u);
  // One frame of 40004 bytes is below 64 KiB, so a second joins it; at 80008 the write goes out.
  // Frames are not split to meet the size.
  EXPECT_EQ(writes[0].size(), 2 * 40004u);
  EXPECT_EQ(writes[1], frame_of(40000, 2));
  rig.session.cancel();
  EXPECT_TRUE(rig.ended());
  EXPECT_EQ(rig.session.bytes_sent->load(), 120000u);
}

TEST(InnerStreamWriter, a_failing_write_ends_the_writer_and_counts_nothing) {
  WriterRig rig;
  // Set before start(), so that the first write already fails. The writer must then end without a
  // cancel.
  rig.record->fail = true;
  rig.session.send_buffer->put(frame_of(10, 1));
  rig.start();
  EXPECT_TRUE(rig.ended());
  EXPECT_EQ(rig.session.bytes_sent->load(), 0u);
  EXPECT_TRUE(rig.writes().empty());
}

}  // namespace
}  // namespace bm::agent
