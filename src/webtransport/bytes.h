#pragma once
// Byte buffers as the wire layer passes them around.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace bm::webtransport {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline void append(Bytes& out, ByteView data) { out.insert(out.end(), data.begin(), data.end()); }

}  // namespace bm::webtransport
