/*
 * Checks length-prefixed framing, a four-byte big-endian length and then the payload, and the
 * buffer that puts frames together again from reads cut at arbitrary points. The stream cases are
 * rows of a table: feed() drives one FrameReassembly through free_space(), commit(), peek() and
 * pop(), and the Outcome is compared with the row. Separate tests look at how much room the buffer
 * offers and at the codec functions alone. The payload limit is 65536 bytes, so the largest frame
 * takes 65540.
 */
#include "agent/channel/frame_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bm::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the prefix alone, so a test can announce a length that make_frame() would refuse.
Bytes header(std::uint32_t length) {
  Bytes out(kFrameHeaderSize);
  write_frame_length(length, std::span(out).first<kFrameHeaderSize>());
  return out;
}

// Steps of 7 wrap modulo 256 and repeat only after 256 bytes, so bytes that end up shifted or
// swapped show in a comparison. payload(3, 1) is 1, 8, 15.
Bytes payload(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// value() throws when make_frame() refuses, so the body must not exceed kMaxFramePayload.
Bytes framed(const Bytes& body) { return make_frame(body).value(); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What the reader knows when the stream ends or turns oversized. The last state and length come
// from the final peek(), the one that found no complete frame.
struct Outcome {
  std::vector<Bytes> frames;
  FrameState last = FrameState::kIncomplete;
  std::uint32_t last_length = 0;
  std::size_t queued = 0;
};

// Feeds each piece of the stream in turn and takes every complete frame after each read,
// as a reader does; a piece larger than the free space arrives over several reads.
Outcome feed(const std::vector<Bytes>& pieces) {
  FrameReassembly buffer;
  Outcome outcome;
  for (const auto& piece : pieces) {
    // Behind an oversized length there is no known start of a next frame, so the rest of the piece
    // is not fed.
    for (std::size_t done = 0; done < piece.size() && outcome.last != FrameState::kOversized;) {
      auto space = buffer.free_space();
      // The previous round popped every complete frame, so there must be room again; with none, n
      // would be 0 and done would not advance.
      EXPECT_FALSE(space.empty());
      const std::size_t n = std::min(space.size(), piece.size() - done);
      std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(done), n, space.begin());
      buffer.commit(n);
      done += n;
      // One read can complete several frames, so peek until the front is no longer complete. The
      // payload is copied out before pop() takes the frame off the queue.
      for (;;) {
        const FramePeek front = buffer.peek();
        outcome.last = front.state;
        outcome.last_length = front.length;
        if (front.state != FrameState::kComplete) break;
        outcome.frames.emplace_back(front.payload.begin(), front.payload.end());
        buffer.pop();
      }
    }
    if (outcome.last == FrameState::kOversized) break;
  }
  outcome.queued = buffer.queued();
  return outcome;
}

// One row: the pieces to feed and the Outcome they must give. last_length is 0 when nothing or
// just a bare prefix is queued at the end.
struct Case {
  std::string name;
  std::vector<Bytes> reads;
  std::vector<Bytes> frames;
  FrameState last;
  std::uint32_t last_length;
  std::size_t queued;
};

const Bytes kSmall = payload(3, 1);
const Bytes kOther = payload(200, 9);
const Bytes kLargest = payload(kMaxFramePayload, 5);

std::vector<Case> cases() {
  const Bytes small_frame = framed(kSmall);
  const Bytes other_frame = framed(kOther);
  const Bytes both = concat({small_frame, other_frame});
  // Frames taken one after another leave room at the front that later reads reuse.
  std::vector<Bytes> run(12, payload(4000, 3));
  Bytes run_bytes;
  for (const auto& body : run) run_bytes = concat({run_bytes, framed(body)});
  // Twelve frames of 4004 bytes make 48048. The cut at 46048 falls after eleven whole frames
  // (44044 bytes) and 2004 bytes of the twelfth.
  const std::size_t cut = run_bytes.size() - 2000;
  // In the rows that end with bytes queued, the partial payload keeps 9 of 204 bytes and already
  // reports length 200. The refused lengths keep their prefix and what follows, 4 + 1 = 5 and 4 +
  // 2 = 6; the good seven-byte frame in front of the second was popped before.
  return {
      {"one_whole_frame", {small_frame}, {kSmall}, FrameState::kIncomplete, 0, 0},
      {"two_frames_in_one_read", {both}, {kSmall, kOther}, FrameState::kIncomplete, 0, 0},
      {"frame_split_inside_the_header",
       {Bytes(small_frame.begin(), small_frame.begin() + 2), Bytes(small_frame.begin() + 2, small_frame.end())},
       {kSmall}, FrameState::kIncomplete, 0, 0},
      {"frame_split_inside_the_payload",
       {Bytes(other_frame.begin(), other_frame.begin() + 50), Bytes(other_frame.begin() + 50, other_frame.end())},
       {kOther}, FrameState::kIncomplete, 0, 0},
      {"second_frame_split_across_reads",
       {Bytes(both.begin(), both.begin() + 10), Bytes(both.begin() + 10, both.end())},
       {kSmall, kOther}, FrameState::kIncomplete, 0, 0},
      {"partial_payload_waits", {Bytes(other_frame.begin(), other_frame.begin() + 9)}, {},
       FrameState::kIncomplete, 200, 9},
      {"four_bytes_queued_are_not_examined", {header(0x7fffffff)}, {}, FrameState::kIncomplete, 0, 4},
      {"largest_payload_accepted", {framed(kLargest)}, {kLargest}, FrameState::kIncomplete, 0, 0},
      {"many_frames_then_the_rest_of_the_last",
       {Bytes(run_bytes.begin(), run_bytes.begin() + static_cast<std::ptrdiff_t>(cut)),
        Bytes(run_bytes.begin() + static_cast<std::ptrdiff_t>(cut), run_bytes.end())},
       run, FrameState::kIncomplete, 0, 0},
      {"largest_payload_behind_a_small_frame", {concat({small_frame, framed(kLargest), small_frame})},
       {kSmall, kLargest, kSmall}, FrameState::kIncomplete, 0, 0},
      {"one_byte_over_the_limit_refused", {concat({header(kMaxFramePayload + 1), Bytes{0}})}, {},
       FrameState::kOversized, kMaxFramePayload + 1, 5},
      {"oversized_after_a_good_frame_keeps_the_good_one", {concat({small_frame, header(0xffffffff), Bytes{1, 2}})},
       {kSmall}, FrameState::kOversized, 0xffffffff, 6},
  };
}

class FrameReassemblyTable : public ::testing::TestWithParam<Case> {};

TEST_P(FrameReassemblyTable, yields_whole_frames_and_reports_oversized_lengths) {
  const Case& c = GetParam();
  const Outcome outcome = feed(c.reads);
  EXPECT_EQ(outcome.frames, c.frames);
  EXPECT_EQ(outcome.last, c.last);
  EXPECT_EQ(outcome.last_length, c.last_length);
  EXPECT_EQ(outcome.queued, c.queued);
}

// GoogleTest builds test names from these, so each row name must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reads, FrameReassemblyTable, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Nothing is popped, so the offered room must run out, and it does so at exactly one largest
// frame.
TEST(FrameReassembly, full_buffer_has_no_free_space) {
  FrameReassembly buffer;
  while (!buffer.free_space().empty()) buffer.commit(buffer.free_space().size());
  EXPECT_EQ(buffer.queued(), kMaxFrameSize);
}

TEST(FrameReassembly, holds_little_until_a_frame_needs_more) {
  FrameReassembly buffer;
  EXPECT_LE(buffer.free_space().size(), 8192u) << "an idle reader keeps a small buffer";
  const Bytes head = header(kMaxFramePayload);
  std::ranges::copy(head, buffer.free_space().begin());
  buffer.commit(head.size());
  // With four bytes queued, free_space() already acts on the announced length, although peek()
  // waits for a fifth byte. 4 + 65536 is the whole frame.
  EXPECT_EQ(buffer.free_space().size(), kMaxFramePayload) << "room for the announced frame in one read";
  const Bytes oversized = header(kMaxFramePayload + 1);
  FrameReassembly other;
  std::ranges::copy(oversized, other.free_space().begin());
  other.commit(oversized.size());
  EXPECT_LE(other.free_space().size(), 8192u) << "a length past the limit reserves nothing";
}

// A backlog of equal frames, read as a relay does: each read takes all the room it is
// given, then every complete frame is taken. The reads must grow, or a busy stream comes
// out one frame per read.
TEST(FrameReassembly, reads_grow_while_a_backlog_fills_them) {
  // 64 frames of 4100 bytes are 262400 bytes, a little over four largest frames. The limit of 12
  // reads leaves some for the growth from the small first buffer.
  constexpr std::size_t kFrames = 64;
  const Bytes frame = framed(payload(4096, 3));
  FrameReassembly buffer;
  std::size_t offset = 0, reads = 0, taken = 0, largest_read = 0;
  while (offset < kFrames * frame.size()) {
    auto space = buffer.free_space();
    ASSERT_FALSE(space.empty());
    const std::size_t n = std::min(space.size(), kFrames * frame.size() - offset);
    // The stream is the same frame repeated, so the position modulo the frame size gives each byte
    // without building the whole backlog.
    for (std::size_t i = 0; i < n; ++i) space[i] = frame[(offset + i) % frame.size()];
    buffer.commit(n);
    offset += n;
    ++reads;
    largest_read = std::max(largest_read, n);
    for (FramePeek front = buffer.peek(); front.state == FrameState::kComplete; front = buffer.peek()) {
      ASSERT_TRUE(std::ranges::equal(front.payload, std::span(frame).subspan(kFrameHeaderSize)));
      buffer.pop();
      ++taken;
    }
  }
  EXPECT_EQ(taken, kFrames);
  EXPECT_GE(largest_read, kMaxFrameSize / 2) << "the reads of a busy stream grow toward the largest frame";
  EXPECT_LE(reads, 12u) << "about one read per largest frame's worth, not one per frame";
}

// Checks both directions with unequal bytes, which a swapped order would change. 00 01 00 00 reads
// as 65536, the payload limit itself.
TEST(FrameCodec, length_prefix_is_big_endian) {
  EXPECT_EQ(header(0x01020304), (Bytes{1, 2, 3, 4}));
  const Bytes raw{0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(read_frame_length(std::span(raw).first<kFrameHeaderSize>()), kMaxFramePayload);
}

// The limit is inclusive: 65536 bytes of payload give a frame of 65540, and 65537 give no frame.
TEST(FrameCodec, make_frame_refuses_payloads_above_the_limit) {
  EXPECT_EQ(framed(kSmall), concat({Bytes{0, 0, 0, 3}, kSmall}));
  EXPECT_EQ(make_frame(kLargest).value().size(), kMaxFrameSize);
  EXPECT_FALSE(make_frame(payload(kMaxFramePayload + 1, 0)).has_value());
}

}  // namespace
}  // namespace bm::agent
