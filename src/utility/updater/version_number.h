#pragma once
// Release versions as three numbers, major.minor.patch, compared in that order.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace bm::utility {

struct VersionNumber {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionNumber&) const = default;
};

// Surrounding white space is ignored; each part is an unsigned 64-bit decimal number
// with an optional leading "+" and leading zeros allowed. Anything else is nullopt.
std::optional<VersionNumber> parse_version(std::string_view text);

}  // namespace bm::utility
