/*
 * Checks the bytes that open WebTransport streams and the mapping between 32-bit WebTransport
 * error codes and HTTP/3 codes. Expected bytes are literal hex, so a matching mistake in writer
 * and reader can't cancel out. The error codes are also sent through both directions to show that
 * one undoes the other.
 */
#include "webtransport/stream_header.h"

#include <gtest/gtest.h>

#include "webtransport/error_codes.h"
#include "webtransport/support/hex.h"

namespace bm::webtransport {
namespace {

using test::hex;
using test::to_hex;

TEST(StreamHeader, webtransport_streams_open_with_signal_and_session_id) {
  EXPECT_EQ(to_hex(bidi_stream_header(0)), "40 41 00");
  EXPECT_EQ(to_hex(uni_stream_header(0)), "40 54 00");
  EXPECT_EQ(to_hex(bidi_stream_header(68)), "40 41 40 44");
}

TEST(StreamHeader, reads_prefaces_of_peer_streams) {
  struct Case {
    const char* name;
    bool bidi;
    const char* wire;
    std::optional<StreamPreface> want;
  };
  // In "40 41 04 aa" the type takes two bytes and the session id one, so length is 3 and aa is
  // left as payload. A request stream reports length 0 because its first bytes belong to a frame
  // that still has to be parsed.
  const Case cases[] = {
      {"webtransport bidi", true, "40 41 04 aa", StreamPreface{0x41, 4, 3}},
      {"request stream starts with headers", true, "01 03 00 00 d9", StreamPreface{0x01, std::nullopt, 0}},
      {"bidi session id missing", true, "40 41", std::nullopt},
      {"control stream", false, "00 04 00", StreamPreface{0x00, std::nullopt, 1}},
      {"qpack encoder stream", false, "02", StreamPreface{0x02, std::nullopt, 1}},
      {"webtransport uni", false, "40 54 40 44 bb", StreamPreface{0x54, 68, 4}},
      {"grease stream type", false, "80 00 00 21", StreamPreface{0x21, std::nullopt, 4}},
      {"uni session id cut", false, "40 54 40", std::nullopt},
      {"empty", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes wire = hex(c.wire);
    auto got = c.bidi ? read_bidi_preface(wire) : read_uni_preface(wire);
    // A mismatch ends the test here, so want is not dereferenced below while empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->type, c.want->type) << c.name;
    EXPECT_EQ(got->session_id, c.want->session_id) << c.name;
    EXPECT_EQ(got->length, c.want->length) << c.name;
  }
}

TEST(ErrorCodes, webtransport_codes_map_around_the_grease_gaps) {
  struct Case {
    std::uint32_t code;
    std::uint64_t wire;
  };
  // One wire value is skipped after every 30 codes: 0x1d lands on first + 0x1d = ...a8f8, while
  // 0x1e lands on first + 0x1e + 1 = ...a8fa.
  const Case cases[] = {
      {0, 0x52e4a40fa8db},
      {1, 0x52e4a40fa8dc},
      {0x1d, 0x52e4a40fa8f8},
      {0x1e, 0x52e4a40fa8fa},  // 0x52e4a40fa8f9 is GREASE
      {0xffffffff, 0x52e5ac983162},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webtransport_to_http3_error(c.code), c.wire) << c.code;
    EXPECT_EQ(http3_to_webtransport_error(c.wire), c.code) << c.code;
  }
  // These are a gap value, the neighbours just outside both ends of the range, and a plain HTTP/3
  // code.
  for (std::uint64_t other : {std::uint64_t{0x52e4a40fa8f9}, std::uint64_t{0x52e4a40fa8da},
                              std::uint64_t{0x52e5ac983163}, h3_error::kNoError}) {
    EXPECT_FALSE(http3_to_webtransport_error(other)) << std::hex << other;
  }
}

TEST(ErrorCodes, every_code_round_trips) {
  // The counter is 64 bits wide because a 32-bit one could not exceed 0xffffffff and end the loop.
  // The step shares no factor with 30, so the samples fall on every position between two gaps.
  for (std::uint64_t code = 0; code <= 0xffffffff; code += 7919) {
    const auto n = static_cast<std::uint32_t>(code);
    ASSERT_EQ(http3_to_webtransport_error(webtransport_to_http3_error(n)), n) << n;
  }
}

}  // namespace
}  // namespace bm::webtransport
