#pragma once
// Hex text to bytes and back, so wire fixtures read like packet dumps ("40 41 00").
#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "webtransport/bytes.h"

namespace bm::webtransport::test {

inline Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(ByteView bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

}  // namespace bm::webtransport::test
