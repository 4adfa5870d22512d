#pragma once
// HTTP/3 frames and an incremental reader for the frames of one stream. Unknown frame
// types, GREASE included, are skipped; the types HTTP/3 reserves from HTTP/2 are refused.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "webtransport/bytes.h"
#include "webtransport/tlv_reader.h"

namespace bm::webtransport {

namespace frame_type {
inline constexpr std::uint64_t kData = 0x00;
inline constexpr std::uint64_t kHeaders = 0x01;
inline constexpr std::uint64_t kCancelPush = 0x03;
inline constexpr std::uint64_t kSettings = 0x04;
inline constexpr std::uint64_t kPushPromise = 0x05;
inline constexpr std::uint64_t kGoaway = 0x07;
inline constexpr std::uint64_t kMaxPushId = 0x0d;
// Not a frame: the signal value that opens a WebTransport bidirectional stream where a
// request stream would start with a frame.
inline constexpr std::uint64_t kWebTransportStream = 0x41;
}  // namespace frame_type

using Frame = Tlv;

inline void append_frame(Bytes& out, std::uint64_t type, ByteView payload) { append_tlv(out, type, payload); }

// A failure that closes the connection, with its HTTP/3 error code.
struct ProtocolError {
  std::uint64_t code = 0;
  std::string message;
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_payload = 65536);

  void feed(ByteView data) { reader_.feed(data); }
  std::expected<std::optional<Frame>, ProtocolError> next();
  bool at_boundary() const { return reader_.at_boundary(); }

 private:
  TlvReader reader_;
};

}  // namespace bm::webtransport
