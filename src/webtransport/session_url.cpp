/*
 * Splits an https URL into host, port and path by text search, and joins host and port back into
 * an authority. The parser cuts the authority off first, then reads it as bracketed or plain, and
 * stops at the first rule the URL breaks.
 */
#include "webtransport/session_url.h"

#include <charconv>

#include <fmt/format.h>

namespace bm::webtransport {

std::string SessionUrl::authority() const {
  // A parsed host holds a colon only if it stood in brackets, so ::1 with port 443 gives
  // [::1]:443.
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string SessionUrl::origin() const { return "https://" + authority(); }

Result<SessionUrl> parse_session_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return fail(fmt::format("URL {} does not start with https://", url));
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  if (const auto fragment = path.find('#'); fragment != std::string_view::npos) path = path.substr(0, fragment);
  if (authority.find('@') != std::string_view::npos) return fail(fmt::format("URL {} carries user information", url));

  SessionUrl out;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("URL {} has an unclosed IPv6 address", url));
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(fmt::format("URL {} has text after its IPv6 address", url));
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return fail(fmt::format("URL {} has no host", url));
  if (!port_text.empty()) {
    unsigned value = 0;
    // from_chars stops at the first non-digit, so the end check is what refuses 80x. The range is
    // checked before the cast, which would turn 65536 into 0.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return fail(fmt::format("URL {} has an invalid port", url));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  // A bare query needs a slash before it: ?x=1 becomes /?x=1.
  out.path = path.empty() ? "/" : path.starts_with('?') ? "/" + std::string(path) : std::string(path);
  return out;
}

}  // namespace bm::webtransport
