#pragma once
// IPv4 addresses as four bytes in network order, with the strict dotted-decimal form
// used in configuration (no leading zeros, no blanks).
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  static Ipv4Address from_uint32(std::uint32_t value);  // most significant byte first
  std::uint32_t to_uint32() const;
  std::string to_string() const;
  // "a.b.c.d" with each number 0–255 and no leading zero; nothing else.
  static std::optional<Ipv4Address> parse(std::string_view text);

  auto operator<=>(const Ipv4Address&) const = default;
};

}  // namespace bm

template <>
struct std::hash<bm::Ipv4Address> {
  std::size_t operator()(const bm::Ipv4Address& a) const noexcept {
    return std::hash<std::uint32_t>{}(a.to_uint32());
  }
};
