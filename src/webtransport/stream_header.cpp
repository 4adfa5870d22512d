/*
 * Writes and reads the varints that open a stream. Both readers share one helper and differ in the
 * type that announces a session id and in how many bytes they report as taken.
 */
#include "webtransport/stream_header.h"

#include "webtransport/http3_frame.h"
#include "webtransport/settings.h"
#include "webtransport/varint.h"

namespace bm::webtransport {
namespace {

Bytes header(std::uint64_t type, std::uint64_t session_id) {
  Bytes out;
  append_varint(out, type);
  append_varint(out, session_id);
  return out;
}

// Reads type, then the session id when the type is the one that carries it.
std::optional<StreamPreface> read_preface(ByteView data, std::uint64_t webtransport_type) {
  ByteReader reader(data);
  auto type = reader.varint();
  // No progress is kept between calls, so the caller must offer the same bytes again with more
  // appended.
  if (!type) return std::nullopt;
  if (*type != webtransport_type) return StreamPreface{*type, std::nullopt, reader.consumed()};
  auto session_id = reader.varint();
  if (!session_id) return std::nullopt;
  return StreamPreface{*type, *session_id, reader.consumed()};
}

}  // namespace

Bytes bidi_stream_header(std::uint64_t session_id) { return header(frame_type::kWebTransportStream, session_id); }

// 0x54 is above 63 and takes two bytes, so the header for session 4 is 40 54 04.
Bytes uni_stream_header(std::uint64_t session_id) { return header(uni_stream_type::kWebTransport, session_id); }

Bytes control_stream_preface() {
  Bytes out;
  append_varint(out, uni_stream_type::kControl);
  append_frame(out, frame_type::kSettings, serialize_settings(local_settings()));
  return out;
}

std::optional<StreamPreface> read_uni_preface(ByteView data) {
  return read_preface(data, uni_stream_type::kWebTransport);
}

std::optional<StreamPreface> read_bidi_preface(ByteView data) {
  auto preface = read_preface(data, frame_type::kWebTransportStream);
  // That varint is the type of a frame, which the frame's reader still has to see.
  if (preface && !preface->session_id) preface->length = 0;
  return preface;
}

}  // namespace bm::webtransport
