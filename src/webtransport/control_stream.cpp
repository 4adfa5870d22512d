/*
 * Parses the peer's control stream into SETTINGS and GOAWAY events and enforces the order of its
 * frames. The frame reader and the settings flag persist across calls, so one reader must serve
 * the whole stream from its first byte. A violation comes back as an error code and message with
 * which the caller can close the connection.
 */
#include "webtransport/control_stream.h"

#include <fmt/format.h>

#include "webtransport/error_codes.h"
#include "webtransport/varint.h"

namespace bm::webtransport {

std::expected<std::vector<ControlEvent>, ProtocolError> ControlStreamReader::feed(ByteView data) {
  frames_.feed(data);
  std::vector<ControlEvent> events;
  for (;;) {
    auto frame = frames_.next();
    if (!frame) return std::unexpected(frame.error());
    // No complete frame is left: hand over what this call produced, possibly nothing.
    if (!*frame) return events;
    const Frame& f = **frame;
    // Checked before the switch, so even frames that are otherwise ignored cannot come first.
    if (!settings_seen_ && f.type != frame_type::kSettings) {
      return std::unexpected(ProtocolError{h3_error::kMissingSettings, "control stream does not start with SETTINGS"});
    }
    switch (f.type) {
      case frame_type::kSettings: {
        if (settings_seen_) return std::unexpected(ProtocolError{h3_error::kFrameUnexpected, "second SETTINGS frame"});
        settings_seen_ = true;
        auto settings = parse_settings(f.payload);
        if (!settings) return std::unexpected(ProtocolError{h3_error::kSettingsError, settings.error().message});
        events.emplace_back(std::move(*settings));
        break;
      }
      case frame_type::kGoaway: {
        ByteReader reader(f.payload);
        auto id = reader.varint();
        // The payload must be exactly one varint; trailing bytes are as wrong as a truncated id.
        if (!id || !reader.empty()) return std::unexpected(ProtocolError{h3_error::kFrameError, "malformed GOAWAY"});
        events.emplace_back(Goaway{*id});
        break;
      }
      case frame_type::kCancelPush:
      case frame_type::kMaxPushId:
        break;  // we never push, so these change nothing
      default:
        return std::unexpected(
            ProtocolError{h3_error::kFrameUnexpected, fmt::format("frame type {:#x} on the control stream", f.type)});
    }
  }
}

}  // namespace bm::webtransport
