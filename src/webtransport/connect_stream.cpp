/*
 * Turns the bytes of a CONNECT stream into session events through two nested readers: frames
 * first, then the capsules inside DATA payloads. Both keep their state between calls, so input may
 * arrive in pieces of any size. An error returns no events, not even those already collected in
 * the same call.
 */
#include "webtransport/connect_stream.h"

#include <fmt/format.h>

#include "webtransport/error_codes.h"

namespace bm::webtransport {

std::expected<std::vector<ConnectStreamEvent>, ProtocolError> ConnectStreamReader::feed(ByteView data) {
  frames_.feed(data);
  std::vector<ConnectStreamEvent> events;
  for (;;) {
    auto frame = frames_.next();
    if (!frame) return std::unexpected(frame.error());
    if (!*frame) return events;
    const Frame& f = **frame;
    if (f.type == frame_type::kHeaders) {
      auto fields = decode_header_fields(f.payload);
      if (!fields) return std::unexpected(ProtocolError{h3_error::kQpackDecompressionFailed, fields.error().message});
      // Interim answers (1xx) and trailers carry nothing a session needs.
      const bool interim = !fields->empty() && (*fields)[0].name == ":status" && (*fields)[0].value.starts_with('1');
      // Only the first non-interim header block becomes an event. An answer of 103 followed by 200
      // yields just the 200 fields; later blocks are decoded, then dropped.
      if (!headers_seen_ && !interim) {
        headers_seen_ = true;
        events.emplace_back(std::move(*fields));
      }
      continue;
    }
    // An interim answer does not count as headers, so DATA right after it still fails.
    if (f.type != frame_type::kData || !headers_seen_) {
      return std::unexpected(
          ProtocolError{h3_error::kFrameUnexpected, fmt::format("frame type {:#x} on a CONNECT stream", f.type)});
    }
    capsules_.feed(f.payload);
    for (;;) {
      auto capsule = capsules_.next();
      if (!capsule) return std::unexpected(ProtocolError{h3_error::kMessageError, capsule.error().message});
      if (!*capsule) break;
      if ((*capsule)->type == capsule_type::kDrainWebTransportSession) {
        events.emplace_back(DrainSession{});
        continue;
      }
      // Drain is handled above and the capsule reader skips other types, so this is a close.
      auto close = parse_close_session((*capsule)->payload);
      if (!close) return std::unexpected(ProtocolError{h3_error::kMessageError, close.error().message});
      events.emplace_back(std::move(*close));
    }
  }
}

}  // namespace bm::webtransport
