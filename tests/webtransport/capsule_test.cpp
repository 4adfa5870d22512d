/*
 * Checks the session-close capsule byte by byte, then the reader that turns a CONNECT stream into
 * events. The capsule tests encode and parse directly, including the length limit and malformed
 * payloads. For the reader, connect_stream builds the peer's bytes and feed_in_pieces cuts them
 * into reads of a chosen size, collecting the events. Expected errors are compared by their HTTP/3
 * code, since that code tells the peer what went wrong.
 */
#include "webtransport/capsule.h"

#include <gtest/gtest.h>

#include "webtransport/connect_stream.h"
#include "webtransport/error_codes.h"
#include "webtransport/http3_frame.h"
#include "webtransport/qpack.h"
#include "webtransport/support/hex.h"

namespace bm::webtransport {
namespace {

using test::hex;
using test::to_hex;

TEST(Capsule, close_capsule_matches_what_a_browser_sends) {
  // 68 43 is the two-byte varint for type 0x2843, 07 the length: four bytes of big-endian code and
  // three of "bye". The parser below takes the payload alone, without type and length.
  EXPECT_EQ(to_hex(close_session_capsule({7, "bye"})), "68 43 07 00 00 00 07 62 79 65");
  EXPECT_EQ(parse_close_session(hex("00 00 00 07 62 79 65")), (SessionClose{7, "bye"}));
}

TEST(Capsule, an_overlong_reason_is_cut_on_a_character_boundary) {
  // 1023 ASCII bytes and a 3-byte character: the character would end past the limit.
  std::string reason(1023, 'a');
  // The text is now 1026 bytes long. Cutting at the draft's limit of 1024 would keep e3 alone,
  // which is not valid UTF-8, so the cut moves back to 1023.
  reason += "\xe3\x81\x82";
  const Bytes capsule = close_session_capsule({1, reason});
  CapsuleReader reader;
  reader.feed(capsule);
  auto got = reader.next();
  // Two layers: the reader must not have failed, and it must hold a complete capsule.
  ASSERT_TRUE(got && *got);
  auto close = parse_close_session((*got)->payload);
  ASSERT_TRUE(close) << close.error().message;
  EXPECT_EQ(close->reason, std::string(1023, 'a'));
}

TEST(Capsule, refuses_malformed_close_payloads) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  Bytes long_reason = hex("00 00 00 01");
  // Four bytes of code and a reason exactly one byte too long.
  long_reason.resize(4 + kMaxCloseReasonBytes + 1, 'a');
  // In c3 28 the first byte opens a two-byte character, but 28 cannot continue it.
  const Case cases[] = {
      {"shorter than the code", hex("00 00 07")},
      {"reason not utf-8", hex("00 00 00 01 c3 28")},
      {"reason over the limit", long_reason},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_close_session(c.payload)) << c.name;
}

// The bytes of a CONNECT stream as the peer would write them.
Bytes connect_stream(const HeaderFields& fields, const std::vector<Bytes>& data_payloads) {
  // Each payload gets its own DATA frame, so a capsule divided over two payloads is divided over
  // two frames.
  Bytes wire;
  append_frame(wire, frame_type::kHeaders, encode_header_fields(fields).value());
  for (const auto& payload : data_payloads) append_frame(wire, frame_type::kData, payload);
  return wire;
}

// Feeds the wire in reads of at most piece bytes, which must not be zero or the loop would stand
// still. The reader must end between frames and capsules. EXPECT with a break stands in for
// ASSERT, which cannot be used in a function that returns a value.
std::vector<ConnectStreamEvent> feed_in_pieces(const Bytes& wire, std::size_t piece) {
  ConnectStreamReader reader;
  std::vector<ConnectStreamEvent> events;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    auto got = reader.feed(ByteView(wire).subspan(at, std::min(piece, wire.size() - at)));
    EXPECT_TRUE(got) << got.error().message;
    if (!got) break;
    events.insert(events.end(), got->begin(), got->end());
  }
  EXPECT_TRUE(reader.at_boundary());
  return events;
}

TEST(ConnectStreamReader, yields_headers_then_capsules_across_frame_and_read_splits) {
  // A GREASE capsule first, as browsers send right after their request; the close
  // capsule is split over two DATA frames.
  const Bytes close = close_session_capsule({7, "bye"});
  // The first payload is a capsule of unknown type 0x12f1 with three bytes. The close is cut after
  // 68 43 07, so its type and length come in one frame and its whole payload in the next.
  const Bytes wire = connect_stream(
      {{":status", "200"}},
      {hex("52 f1 03 01 02 03"), Bytes(close.begin(), close.begin() + 3), Bytes(close.begin() + 3, close.end())});
  // Single bytes split every multi-byte varint, five cuts at odd places, and the full size gives
  // everything in one read. The events must be the same.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, wire.size()}) {
    auto events = feed_in_pieces(wire, piece);
    ASSERT_EQ(events.size(), 2u) << "piece " << piece;
    EXPECT_EQ(std::get<HeaderFields>(events[0]), (HeaderFields{{":status", "200"}}));
    EXPECT_EQ(std::get<SessionClose>(events[1]), (SessionClose{7, "bye"}));
  }
}

TEST(ConnectStreamReader, skips_interim_answers_and_reports_drain) {
  const Bytes wire = connect_stream({{":status", "103"}}, {});
  // 80 00 78 ae is the four-byte varint for type 0x78ae, the drain capsule, and 00 its empty
  // length.
  Bytes rest = connect_stream({{":status", "200"}}, {hex("80 00 78 ae 00")});
  Bytes all = wire;
  append(all, rest);
  auto events = feed_in_pieces(all, all.size());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<HeaderFields>(events[0]), (HeaderFields{{":status", "200"}}));
  EXPECT_TRUE(std::holds_alternative<DrainSession>(events[1]));
}

TEST(ConnectStreamReader, refuses_what_breaks_the_stream) {
  struct Case {
    const char* name;
    Bytes wire;
    std::uint64_t code;
  };
  // The last two cases: 02 announces a dynamic table entry that a zero-size table cannot have, and
  // the close capsule has one byte where its code needs four.
  const Case cases[] = {
      {"data before headers", hex("00 01 00"), h3_error::kFrameUnexpected},
      {"settings on a request stream", hex("04 00"), h3_error::kFrameUnexpected},
      {"undecodable headers", hex("01 03 02 00 80"), h3_error::kQpackDecompressionFailed},
      {"close capsule without code", connect_stream({{":status", "200"}}, {hex("68 43 01 00")}),
       h3_error::kMessageError},
  };
  for (const auto& c : cases) {
    ConnectStreamReader reader;
    auto got = reader.feed(c.wire);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace bm::webtransport
