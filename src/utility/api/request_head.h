#pragma once
// A request as far as its head: what HTTP/1.1 and HTTP/2 connections both hand to the
// API, so the request check, the routes and the limits see one model of a request.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bm::utility {

// Header values such as codings and expectations compare without regard to case.
inline bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

struct RequestHead {
  std::string method;
  std::string target;  // as sent: origin-form, or absolute-form
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  bool body_follows = false;  // a body is on its way (an announced length, chunks, an open stream)
  bool length_known = true;   // HTTP/1.1: a Content-Length or chunked coding framed the body

  // The first value of a header, by its lower-case name.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return std::nullopt;
  }
  std::vector<std::string_view> all(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers)
      if (key == name) values.push_back(value);
    return values;
  }
};

}  // namespace bm::utility
