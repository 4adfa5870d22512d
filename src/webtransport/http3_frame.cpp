/*
 * Sorts HTTP/3 frame types into kept, rejected and skipped for the TlvReader underneath, and turns
 * that reader's faults into connection errors with an HTTP/3 code.
 */
#include "webtransport/http3_frame.h"

#include <fmt/format.h>

#include "webtransport/error_codes.h"

namespace bm::webtransport {
namespace {

TlvKind classify_frame(std::uint64_t type) {
  switch (type) {
    case frame_type::kData:
    case frame_type::kHeaders:
    case frame_type::kCancelPush:
    case frame_type::kSettings:
    case frame_type::kPushPromise:
    case frame_type::kGoaway:
    case frame_type::kMaxPushId:
      return TlvKind::kKeep;
    case 0x02:
    case 0x06:
    case 0x08:
    case 0x09:
      return TlvKind::kReject;
    default:
      return TlvKind::kSkip;
  }
}

}  // namespace

FrameReader::FrameReader(std::size_t max_payload) : reader_(classify_frame, max_payload) {}

std::expected<std::optional<Frame>, ProtocolError> FrameReader::next() {
  auto frame = reader_.next();
  // An empty optional passes through as success, so callers must check it before using the frame.
  if (frame) return std::move(*frame);
  const TlvError& error = frame.error();
  if (error.fault == TlvFault::kRejectedType) {
    // For example, type 0x02 is classed as kReject and gives the message "frame type 0x2 is
    // reserved".
    return std::unexpected(
        ProtocolError{h3_error::kFrameUnexpected, fmt::format("frame type {:#x} is reserved", error.type)});
  }
  return std::unexpected(ProtocolError{
      h3_error::kExcessiveLoad, fmt::format("frame of type {:#x} holds {} bytes", error.type, error.length)});
}

}  // namespace bm::webtransport
