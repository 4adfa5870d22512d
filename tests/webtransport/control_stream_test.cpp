/*
 * Checks both sides of the HTTP/3 control stream: the bytes we open ours with, and what we make of
 * the peer's. The settings tests parse payloads alone and decide whether the peer can do
 * WebTransport. The reader tests feed whole frames and check their order as well, since SETTINGS
 * must come first and only once. Expected errors are compared by their HTTP/3 code.
 */
#include "webtransport/control_stream.h"

#include <gtest/gtest.h>

#include "webtransport/error_codes.h"
#include "webtransport/stream_header.h"
#include "webtransport/support/hex.h"

namespace bm::webtransport {
namespace {

using test::hex;
using test::to_hex;

TEST(Settings, our_control_stream_announces_webtransport_with_a_zero_qpack_table) {
  // type 00, SETTINGS: 01=0, 08=1, 33=1, 2b603742=1
  EXPECT_EQ(to_hex(control_stream_preface()), "00 04 0b 01 00 08 01 33 01 ab 60 37 42 01");
}

TEST(Settings, parses_a_browser_settings_frame_and_sees_webtransport) {
  // What a current browser sends, GREASE setting included.
  const Bytes payload = hex("01 80 01 00 00 06 80 00 40 00 07 40 64 33 01 80 ff d2 77 01 ab 60 37 42 01 "
                            "c0 00 00 0a 5e 2a 6b 4f 08");
  auto settings = parse_settings(payload);
  ASSERT_TRUE(settings) << settings.error().message;
  // The value 80 01 00 00 is a four-byte varint: without the size bits it is 0x10000, or 65536.
  EXPECT_EQ(settings->at(setting::kQpackMaxTableCapacity), 65536u);
  EXPECT_TRUE(supports_webtransport(*settings));
}

TEST(Settings, refuses_malformed_payloads) {
  struct Case {
    const char* name;
    const char* payload;
  };
  // HTTP/3 reserves the identifiers 02 and 05 because HTTP/2 used them, so they are errors, unlike
  // unknown ones, which are ignored.
  const Case cases[] = {
      {"identifier twice", "33 01 33 01"},
      {"http/2 identifier 0x02", "02 00"},
      {"http/2 identifier 0x05", "05 00"},
      {"identifier without value", "33"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_settings(hex(c.payload))) << c.name;
}

TEST(Settings, webtransport_needs_both_datagrams_and_the_enable_setting) {
  struct Case {
    Settings peer;
    bool want;
  };
  // The fourth case shows that presence is not enough: the enable setting must not be 0.
  const Case cases[] = {
      {{{setting::kH3Datagram, 1}, {setting::kEnableWebTransport, 1}}, true},
      {{{setting::kH3Datagram, 1}}, false},
      {{{setting::kEnableWebTransport, 1}}, false},
      {{{setting::kH3Datagram, 1}, {setting::kEnableWebTransport, 0}}, false},
      {{{setting::kEnableConnectProtocol, 1}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(supports_webtransport(c.peer), c.want);
}

TEST(ControlStreamReader, reads_settings_then_goaway_skipping_grease) {
  ControlStreamReader reader;
  // Three frames: 04 02 33 01 is SETTINGS, 21 01 00 an unknown frame whose single byte is skipped,
  // and 07 01 04 is GOAWAY with id 4. Hence two events.
  auto events = reader.feed(hex("04 02 33 01 21 01 00 07 01 04"));
  ASSERT_TRUE(events) << events.error().message;
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(std::get<Settings>((*events)[0]).at(setting::kH3Datagram), 1u);
  EXPECT_EQ(std::get<Goaway>((*events)[1]), Goaway{4});
}

TEST(ControlStreamReader, refuses_frames_out_of_place) {
  struct Case {
    const char* name;
    const char* wire;
    std::uint64_t code;
  };
  // In the last case the id 00 takes one of the two payload bytes and the other is left over. The
  // repeated setting has its own code, as the frame itself is in place.
  const Case cases[] = {
      {"goaway before settings", "07 01 00", h3_error::kMissingSettings},
      {"settings twice", "04 00 04 00", h3_error::kFrameUnexpected},
      {"data on the control stream", "04 00 00 01 61", h3_error::kFrameUnexpected},
      {"headers on the control stream", "04 00 01 01 61", h3_error::kFrameUnexpected},
      {"setting repeated", "04 04 33 01 33 01", h3_error::kSettingsError},
      {"goaway with trailing bytes", "04 00 07 02 00 00", h3_error::kFrameError},
  };
  for (const auto& c : cases) {
    // The reader remembers whether SETTINGS has come, so each case needs a new one.
    ControlStreamReader reader;
    auto events = reader.feed(hex(c.wire));
    ASSERT_FALSE(events) << c.name;
    EXPECT_EQ(events.error().code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace bm::webtransport
