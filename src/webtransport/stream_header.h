#pragma once
// The first bytes of every stream: a unidirectional stream's type, and the header that
// binds a WebTransport stream to its session (signal value, then the session id, which
// is the id of the session's CONNECT stream).
#include <cstdint>
#include <optional>

#include "webtransport/bytes.h"

namespace bm::webtransport {

namespace uni_stream_type {
inline constexpr std::uint64_t kControl = 0x00;
inline constexpr std::uint64_t kPush = 0x01;
inline constexpr std::uint64_t kQpackEncoder = 0x02;
inline constexpr std::uint64_t kQpackDecoder = 0x03;
inline constexpr std::uint64_t kWebTransport = 0x54;
}  // namespace uni_stream_type

// The opening bytes of a WebTransport bidirectional stream of the given session.
Bytes bidi_stream_header(std::uint64_t session_id);

// The opening bytes of a WebTransport unidirectional stream of the given session.
Bytes uni_stream_header(std::uint64_t session_id);

// The opening bytes of our control stream: its type and our SETTINGS frame.
Bytes control_stream_preface();

struct StreamPreface {
  std::uint64_t type = 0;             // signal value (bidi) or stream type (uni)
  std::optional<std::uint64_t> session_id;  // for WebTransport streams only
  std::size_t length = 0;             // bytes the preface took
};

// Reads the preface of a peer's unidirectional stream; nullopt while incomplete.
std::optional<StreamPreface> read_uni_preface(ByteView data);

// Reads the preface of a peer's bidirectional stream: either a WebTransport stream
// header or, for anything else, only the first varint (a request stream's first frame
// type), which is left unconsumed (length 0). nullopt while incomplete.
std::optional<StreamPreface> read_bidi_preface(ByteView data);

}  // namespace bm::webtransport
