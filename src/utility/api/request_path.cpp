#include "utility/api/request_path.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace bm::utility {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_http_scheme(std::string_view scheme) {
  if (scheme.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != "http"[i]) return false;
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

RequestTarget normalise_request_target(std::string_view target) {
  RequestTarget out;
  if (!target.starts_with('/')) {
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos && target.substr(0, scheme_end).find_first_of("/?") == std::string_view::npos) {
      std::string_view rest = target.substr(scheme_end + 3);
      auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
      out.authority = is_http_scheme(target.substr(0, scheme_end)) ? std::string(rest.substr(0, authority_end)) : "";
      target = rest.substr(authority_end);
    }
  }
  auto question = target.find('?');
  if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
  std::string decoded = percent_decode(target.substr(0, question), false);

  std::vector<std::string_view> segments;
  std::string_view rest = decoded;
  bool trailing_slash = false;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    trailing_slash = slash != std::string_view::npos && rest.empty();
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  out.path.assign(1, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.path += '/';
    out.path += segments[i];
  }
  if (trailing_slash && !segments.empty()) out.path += '/';
  return out;
}

}  // namespace bm::utility
