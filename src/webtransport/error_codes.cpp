/*
 * Maps stream error codes by skipping reserved values, and back.
 */
#include "webtransport/error_codes.h"

namespace bm::webtransport {

std::uint64_t webtransport_to_http3_error(std::uint32_t code) {
  // Code 29 lands at offset 29, but 30 at offset 31, since 30 is reserved; the inverse computes 31
  // - 1.
  return kFirstWebTransportErrorCode + code + code / 0x1e;
}

std::optional<std::uint32_t> http3_to_webtransport_error(std::uint64_t code) {
  if (code < kFirstWebTransportErrorCode || code > kLastWebTransportErrorCode) return std::nullopt;
  const std::uint64_t shifted = code - kFirstWebTransportErrorCode;
  if (shifted % 0x1f == 0x1e) return std::nullopt;
  return static_cast<std::uint32_t>(shifted - shifted / 0x1f);
}

}  // namespace bm::webtransport
