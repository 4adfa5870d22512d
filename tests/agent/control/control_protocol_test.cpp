/*
 * Checks the text messages of the control protocol and the framer that cuts them out of a byte
 * stream. The message tests compare built requests and responses with exact strings, then feed
 * hand-written ones to the parsers, largely as tables of input and expected result. The framer
 * tests push bytes through feed(), which returns the events completed by that read. Bytes without
 * a delimiter stay queued in the framer between calls, so the order of feeds within a test
 * matters.
 */
#include "agent/control/control_protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace bm::agent {
namespace {

using Kind = ControlFramer::Event::Kind;

// Plays the part of a socket read: the bytes go straight into the framer's own free space, and
// received() then tells it how many arrived. The space is fetched anew on each call because queued
// bytes shrink it. Callers keep bytes within that space.
std::vector<ControlFramer::Event> feed(ControlFramer& framer, std::string_view bytes) {
  auto space = framer.free_space();
  EXPECT_LE(bytes.size(), space.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  return framer.received(bytes.size());
}

TEST(ControlMessages, are_built_byte_for_byte) {
  EXPECT_EQ(open_channel_request("ch", "secret_bearer_", "inst"),
            "POST /channel/ch BrindleMoors/1.1\r\nAuthorization: Bearer secret_bearer_\r\nChannel-Instance-Id: inst\r\n"
            "Content-Length: 0\r\n\r\n");
  // The send id comes before the receive id in the arguments, so 4 must land in Send-Stream-Id and
  // 8 in Recv-Stream-Id; swapping them would cross the two directions.
  EXPECT_EQ(open_channel_response("inst", 4, 8),
            "BrindleMoors/1.1 200 OK\r\nRequest: OpenChannel\r\nChannel-Instance-Id: inst\r\nSend-Stream-Id: 4\r\n"
            "Recv-Stream-Id: 8\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(close_channel_request("ch", "inst", "b"),
            "DELETE /channel/ch/inst BrindleMoors/1.1\r\nAuthorization: Bearer b\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(close_channel_ok_response("inst"),
            "BrindleMoors/1.1 200 OK\r\nRequest: CloseChannel\r\nChannel-Instance-Id: inst\r\nContent-Length: 0\r\n\r\n");
  // This response ends without a Content-Length header, unlike the other messages built here.
  EXPECT_EQ(close_channel_not_found_response("inst"),
            "BrindleMoors/1.1 404 Not Found\r\nRequest: CloseChannel\r\nChannel-Instance-Id: inst\r\n\r\n");
}

// One message holds all the awkward forms at once: extra blanks around a value, a repeated header,
// a missing blank after the colon, and two names that differ only in case.
TEST(ControlMessages, header_values) {
  const std::string msg = "BrindleMoors/1.1 200 OK\r\nRequest:  OpenChannel \r\nChannel-Instance-Id: a\r\n"
                          "Channel-Instance-Id: b\r\nSend-Stream-Id:4\r\nrequest: x\r\n\r\n";
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"Request", "OpenChannel"},          // trimmed
      {"Channel-Instance-Id", "a"},        // first wins
      {"Send-Stream-Id", std::nullopt},    // no blank after the colon
      {"Recv-Stream-Id", std::nullopt},
      {"request", "x"},                    // names are case-sensitive
      {"Channel", std::nullopt},           // a prefix of a name is not the name
  };
  for (const auto& c : cases) EXPECT_EQ(get_header_value(msg, c.name), c.want) << c.name;
}

// The code is the number after the version, with extra blanks skipped and a leading plus accepted.
// It must fit 16 bits: 70000 exceeds 65535 and gives nothing, as do a negative number, a missing
// one and 2x0, whose digits are broken by a letter.
TEST(ControlMessages, status_codes) {
  struct Case {
    const char* message;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"BrindleMoors/1.1 200 OK\r\n\r\n", 200},   {"BrindleMoors/1.1   404 Not Found\r\n", 404},
      {"BrindleMoors/1.1 +201 X\r\n", 201},        {"BrindleMoors/1.1 70000 X\r\n", std::nullopt},
      {"BrindleMoors/1.1\r\n\r\n", std::nullopt}, {"BrindleMoors/1.1 2x0\r\n", std::nullopt},
      {"BrindleMoors/1.1 -1\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get_status_code_from_response(c.message), c.want) << c.message;
}

// A message counts as a request once its method and the full "/channel/" prefix match, even with
// no channel name or version after it. "/channe" falls short and is Unknown.
TEST(ControlMessages, classification_looks_at_leading_bytes_only) {
  struct Case {
    const char* message;
    ControlMessageKind want;
  } cases[] = {
      {"POST /channel/\r\n\r\n", ControlMessageKind::OpenChannelRequest},
      {"DELETE /channel/x/y BrindleMoors/1.1\r\n\r\n", ControlMessageKind::CloseChannelRequest},
      {"BrindleMoors/1.1 500 whatever\r\n\r\n", ControlMessageKind::Response},
      {"POST /channe\r\n\r\n", ControlMessageKind::Unknown},
      {"GET /channel/x\r\n\r\n", ControlMessageKind::Unknown},
      {"\r\n\r\n", ControlMessageKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_control_message(c.message), c.want) << c.message;
}

// Missing parts come back as empty strings rather than as an error. A repeated "/channel/" prefix
// is skipped, and segments after the instance are ignored, so "/channel//channel/c/i/extra" still
// yields c and i.
TEST(ControlMessages, close_channel_path) {
  struct Case {
    const char* message;
    std::string channel, instance;
  } cases[] = {
      {"DELETE /channel/c/i BrindleMoors/1.1\r\n\r\n", "c", "i"},
      {"DELETE /channel/c BrindleMoors/1.1\r\n\r\n", "c", ""},
      {"DELETE /channel//channel/c/i/extra BrindleMoors/1.1\r\n\r\n", "c", "i"},
      {"DELETE\r\n\r\n", "", ""},
  };
  for (const auto& c : cases) {
    auto path = parse_close_channel_path(c.message);
    EXPECT_EQ(path.channel_uuid, c.channel) << c.message;
    EXPECT_EQ(path.instance_id, c.instance) << c.message;
  }
}

TEST(ControlMessages, redaction_hides_the_bearer_only) {
  EXPECT_EQ(redact_authorization(open_channel_request("ch", "secret_bearer_", "inst")),
            "POST /channel/ch BrindleMoors/1.1\r\nAuthorization: [redacted]\r\nChannel-Instance-Id: inst\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST(ControlFramer, cuts_messages_at_the_delimiter) {
  ControlFramer framer;
  // Split over two reads.
  EXPECT_TRUE(feed(framer, "BrindleMoors/1.1 200 OK\r\n\r").empty());
  // The leading newline completes the delimiter begun in the first read. The same read also brings
  // one whole message and the start of a third, so two events come out and 12 bytes stay queued.
  auto events = feed(framer, "\nPOST /channel/a BrindleMoors/1.1\r\n\r\nDELETE /chan");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "BrindleMoors/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(events[1].text, "POST /channel/a BrindleMoors/1.1\r\n\r\n");
  EXPECT_EQ(framer.queued(), std::strlen("DELETE /chan"));
}

TEST(ControlFramer, drops_invalid_utf8_and_goes_on) {
  ControlFramer framer;
  // The byte 0xff never occurs in valid UTF-8. The bad message still ends at its own delimiter,
  // which lets the next one be read intact.
  auto events = feed(framer, "POST /channel/\xff\r\n\r\nBrindleMoors/1.1 200 OK\r\n\r\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::InvalidUtf8);
  EXPECT_EQ(events[1].kind, Kind::Message);
}

TEST(ControlFramer, drops_a_full_buffer_without_delimiter_and_keeps_one_byte_less) {
  ControlFramer framer;
  // One byte short of full is still waiting for a delimiter; the single byte fed later fills the
  // buffer and triggers the drop.
  std::string almost(ControlFramer::kCapacity - 1, 'a');
  EXPECT_TRUE(feed(framer, almost).empty());
  EXPECT_EQ(framer.queued(), almost.size());
  EXPECT_EQ(framer.free_space().size(), 1u);
  auto events = feed(framer, "a");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Oversized);
  EXPECT_EQ(framer.queued(), 0u);
  // The stream goes on after the drop.
  events = feed(framer, "BrindleMoors/1.1 200 OK\r\n\r\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Message);
}

// Here the delimiter's last byte is also the buffer's last. The framer must therefore look for a
// delimiter before it treats a full buffer as oversized, or this message would be lost.
TEST(ControlFramer, a_message_of_exactly_the_buffer_size_is_kept) {
  ControlFramer framer;
  std::string message(ControlFramer::kCapacity - 4, 'a');
  message += "\r\n\r\n";
  auto events = feed(framer, message);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Message);
  EXPECT_EQ(events[0].text.size(), ControlFramer::kCapacity);
}

}  // namespace
}  // namespace bm::agent
