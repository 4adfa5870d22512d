#pragma once
// Builds IPv4 test packets byte by byte, and checks checksums the way a receiver does:
// the one's-complement sum over the covered words, checksum included, must be 0xFFFF.
// Written apart from the code under test so the two cannot share a mistake.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bm::agent::test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t word_sum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < bytes.size(); ++i) sum += (i % 2 == 0) ? bytes[i] << 8 : bytes[i];
  return sum;
}

inline std::uint16_t folded(std::uint32_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

inline std::size_t header_bytes(const Bytes& p) { return (p[0] & 0x0F) * 4u; }

inline bool header_checksum_valid(const Bytes& p) {
  return folded(word_sum(std::span(p).first(header_bytes(p)))) == 0xFFFF;
}

// Pseudo-header (addresses, protocol, length) plus the transport bytes.
inline bool transport_checksum_valid(const Bytes& p, std::uint16_t pseudo_length) {
  const std::size_t h = header_bytes(p);
  std::uint32_t sum = word_sum(std::span(p).subspan(12, 8)) + p[9] + pseudo_length;
  return folded(word_sum(std::span(p).subspan(h), sum)) == 0xFFFF;
}

inline bool icmp_checksum_valid(const Bytes& p) {
  return folded(word_sum(std::span(p).subspan(header_bytes(p)))) == 0xFFFF;
}

inline std::uint16_t be16(const Bytes& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

template <class Buffer>
void put16(Buffer& p, std::size_t at, std::uint32_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

template <std::size_t N>
Bytes concat(const std::array<std::uint8_t, N>& head, const Bytes& rest) {
  Bytes all(head.begin(), head.end());
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

struct Ip {
  std::uint8_t a, b, c, d;
};

// An IPv4 header (with options when given) followed by transport, total length set and
// a stale header checksum (0xBEEF) that the code under test must replace.
inline Bytes ipv4(std::uint8_t protocol, Ip src, Ip dst, const Bytes& transport, const Bytes& options = {}) {
  std::array<std::uint8_t, 20> h{};
  h[0] = static_cast<std::uint8_t>(0x40 | ((20 + options.size()) / 4));
  put16(h, 2, static_cast<std::uint32_t>(20 + options.size() + transport.size()));
  put16(h, 4, 0x1234);
  h[8] = 64;
  h[9] = protocol;
  put16(h, 10, 0xBEEF);
  h[12] = src.a, h[13] = src.b, h[14] = src.c, h[15] = src.d;
  h[16] = dst.a, h[17] = dst.b, h[18] = dst.c, h[19] = dst.d;
  Bytes rest = options;
  rest.insert(rest.end(), transport.begin(), transport.end());
  return concat(h, rest);
}

inline Bytes udp(std::uint16_t sport, std::uint16_t dport, const Bytes& payload) {
  std::array<std::uint8_t, 8> h{};
  put16(h, 0, sport);
  put16(h, 2, dport);
  put16(h, 4, static_cast<std::uint32_t>(8 + payload.size()));
  put16(h, 6, 0xABCD);  // stale: the injection must replace it
  return concat(h, payload);
}

inline Bytes tcp(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, const Bytes& payload = {}) {
  std::array<std::uint8_t, 20> h{};
  put16(h, 0, sport);
  put16(h, 2, dport);
  put16(h, 4, 0x0102), put16(h, 6, 0x0304);  // sequence number
  h[12] = 5 << 4;
  h[13] = flags;
  put16(h, 14, 65535);
  put16(h, 16, 0xABCD);
  return concat(h, payload);
}

// An ICMP message with a valid checksum.
inline Bytes icmp(std::uint8_t type, const Bytes& payload) {
  std::array<std::uint8_t, 8> h{};
  h[0] = type;
  put16(h, 4, 0x0042);
  put16(h, 6, 0x0001);
  put16(h, 2, static_cast<std::uint16_t>(~folded(word_sum(payload, word_sum(h)))));
  return concat(h, payload);
}

inline Bytes filler(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace bm::agent::test
