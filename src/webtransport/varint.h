#pragma once
// QUIC variable-length integers: 1, 2, 4 or 8 bytes, the top two bits of the first byte
// giving the length. Every HTTP/3, capsule and stream-header field is built on them.
#include <cstdint>
#include <optional>

#include "webtransport/bytes.h"

namespace bm::webtransport {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Bytes of the shortest encoding of value (at most kMaxVarint).
std::size_t varint_length(std::uint64_t value);

// Appends the shortest encoding of value; value must not exceed kMaxVarint.
void append_varint(Bytes& out, std::uint64_t value);

struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;
};

// Reads one varint from the start of in; nullopt when in holds only part of it.
std::optional<Varint> read_varint(ByteView in);

// A cursor over a complete buffer: each read takes bytes from the front and fails
// (nullopt) when too few are left.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  std::optional<std::uint64_t> varint();
  std::optional<std::uint32_t> u32();
  std::optional<ByteView> take(std::size_t n);
  ByteView rest() const { return data_.subspan(pos_); }
  std::size_t consumed() const { return pos_; }
  bool empty() const { return pos_ == data_.size(); }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace bm::webtransport
