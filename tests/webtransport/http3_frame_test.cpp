/*
 * Feeds hand-written HTTP/3 bytes to a FrameReader and checks which frames come out, which are
 * skipped and which error codes end the reading. The table tests go through read_all, which can
 * cut the same bytes into pieces of different sizes, so a frame's type, length or payload may
 * straddle two feeds. The last test calls feed and next directly to look at the state between two
 * halves of a frame.
 */
#include "webtransport/http3_frame.h"

#include <gtest/gtest.h>

#include "webtransport/error_codes.h"
#include "webtransport/support/hex.h"

namespace bm::webtransport {
namespace {

using test::hex;
using test::to_hex;

// Feeds the bytes in pieces of the given size and collects "type:payload" of each frame.
std::expected<std::vector<std::string>, ProtocolError> read_all(const Bytes& wire, std::size_t piece,
                                                                std::size_t max_payload = 65536) {
  FrameReader reader(max_payload);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    // The last piece may be shorter: 10 bytes in pieces of 3 go in as 3, 3, 3 and 1.
    reader.feed(ByteView(wire).subspan(at, std::min(piece, wire.size() - at)));
    for (;;) {
      // One feed can complete several frames or none, so next() is drained before more bytes go
      // in. An empty optional means more bytes are needed; an error ends the whole read.
      auto frame = reader.next();
      if (!frame) return std::unexpected(frame.error());
      if (!*frame) break;
      out.push_back(fmt::format("{:x}:{}", (*frame)->type, to_hex((*frame)->payload)));
    }
  }
  return out;
}

TEST(FrameReader, yields_known_frames_and_skips_unknown_ones_in_any_split) {
  struct Case {
    const char* name;
    Bytes wire;
    std::vector<std::string> want;
  };
  Bytes big_grease = hex("5f 5a 40 c8");  // unknown type 0x1f5a with 200 bytes of payload
  big_grease.resize(big_grease.size() + 200, 0xaa);
  append_frame(big_grease, frame_type::kData, hex("01 02"));
  const Case cases[] = {
      {"data and headers", hex("00 02 61 62 01 03 00 00 d9"), {"0:61 62", "1:00 00 d9"}},
      {"empty payload", hex("00 00"), {"0:"}},
      {"grease frame between", hex("04 00 21 03 ff ff ff 07 01 00"), {"4:", "7:00"}},
      {"grease larger than one piece", big_grease, {"0:01 02"}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.wire.size()}) {
      auto got = read_all(c.wire, piece);
      ASSERT_TRUE(got) << c.name << " piece " << piece << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name << " piece " << piece;
    }
  }
}

TEST(FrameReader, refuses_reserved_and_oversized_frames) {
  struct Case {
    const char* name;
    const char* wire;
    std::uint64_t code;
  };
  const Case cases[] = {
      {"http/2 priority type", "02 00", h3_error::kFrameUnexpected},
      {"http/2 ping type", "06 00", h3_error::kFrameUnexpected},
      {"http/2 window update type", "08 00", h3_error::kFrameUnexpected},
      {"http/2 continuation type", "09 00", h3_error::kFrameUnexpected},
      {"headers longer than the limit", "01 11", h3_error::kExcessiveLoad},
  };
  for (const auto& c : cases) {
    // The limit is 16 and 0x11 announces 17 bytes. None of them follow, so the length alone must
    // be refused.
    auto got = read_all(hex(c.wire), 64, 16);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
  }
}

TEST(FrameReader, reports_a_partial_frame_as_not_at_a_boundary) {
  FrameReader reader;
  // Type 0, length 3, but one payload byte so far.
  reader.feed(hex("00 03 61"));
  EXPECT_FALSE(reader.next().value());
  EXPECT_FALSE(reader.at_boundary());
  reader.feed(hex("62 63"));
  EXPECT_TRUE(reader.next().value());
  EXPECT_TRUE(reader.at_boundary());
}

}  // namespace
}  // namespace bm::webtransport
