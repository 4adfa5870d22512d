/*
 * Turns text such as " 1.2.3\n" into three numbers: the whole text is trimmed once, then cut at
 * its dots, and the first piece that does not convert ends the parse with nullopt.
 */
#include "utility/updater/version_number.h"

#include <array>
#include <charconv>

namespace bm::utility {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_part(std::string_view part) {
  // from_chars accepts no plus sign, so one is dropped here; "++1" still fails, and so does a lone
  // "+".
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Conversion stops at the first non-digit, so the end test is what rejects "1a". A number above
  // 64 bits sets the error instead.
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<VersionNumber> parse_version(std::string_view text) {
  text = trim(text);
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t dot = text.find('.');
    bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    text = last ? std::string_view() : text.substr(dot + 1);
  }
  return VersionNumber{parts[0], parts[1], parts[2]};
}

}  // namespace bm::utility
