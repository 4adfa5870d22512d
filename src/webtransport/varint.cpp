/*
 * Encodes and decodes varints with the most significant byte first, and reads them in sequence
 * through a cursor that stays put when a read fails.
 */
#include "webtransport/varint.h"

namespace bm::webtransport {

std::size_t varint_length(std::uint64_t value) {
  if (value < (1u << 6)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (1u << 30)) return 4;
  return 8;
}

void append_varint(Bytes& out, std::uint64_t value) {
  const std::size_t length = varint_length(value);
  // 300 is 0x012c and takes two bytes; the prefix 0x40 makes them 41 2c.
  const std::uint8_t prefix = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < length; ++i) {
    auto byte = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
    out.push_back(i == 0 ? static_cast<std::uint8_t>(byte | prefix) : byte);
  }
}

std::optional<Varint> read_varint(ByteView in) {
  if (in.empty()) return std::nullopt;
  // A first byte of 0x41 has top bits 01, so 1 << 1 gives two bytes. Longer encodings than needed
  // are accepted: 40 05 reads as 5.
  const std::size_t length = std::size_t{1} << (in[0] >> 6);
  if (in.size() < length) return std::nullopt;
  std::uint64_t value = in[0] & 0x3f;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | in[i];
  return Varint{value, length};
}

std::optional<std::uint64_t> ByteReader::varint() {
  auto v = read_varint(rest());
  if (!v) return std::nullopt;
  pos_ += v->length;
  return v->value;
}

std::optional<std::uint32_t> ByteReader::u32() {
  auto bytes = take(4);
  if (!bytes) return std::nullopt;
  return (std::uint32_t{(*bytes)[0]} << 24) | (std::uint32_t{(*bytes)[1]} << 16) |
         (std::uint32_t{(*bytes)[2]} << 8) | std::uint32_t{(*bytes)[3]};
}

std::optional<ByteView> ByteReader::take(std::size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap, while pos_ + n could for a huge n.
  if (data_.size() - pos_ < n) return std::nullopt;
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

}  // namespace bm::webtransport
