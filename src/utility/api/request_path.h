#pragma once
// The one form of a request path that both the request check and the router see, so no
// spelling of a path (escapes, doubled slashes, dot segments) can pass the check as one
// path and be routed as another.
#include <optional>
#include <string>
#include <string_view>

namespace bm::utility {

struct RequestTarget {
  std::string path;   // decoded and normalised, always beginning with "/"
  std::string query;  // the raw text after the first "?", without it
  // The authority of an absolute-form target ("http://AUTHORITY/path"); empty when the
  // scheme is not http, so no check takes it for the loopback one.
  std::optional<std::string> authority;
};

// An absolute-form target is split into its authority and the path after it. Percent escapes are decoded once (all of them, "%2F" included; a malformed escape
// stays as written), then empty and "." segments are dropped and ".." removes the
// segment before it, never climbing above the root. A trailing slash is kept.
RequestTarget normalise_request_target(std::string_view target);

// Decodes "%XX" escapes; with plus_as_space, "+" becomes a blank (form encoding).
std::string percent_decode(std::string_view text, bool plus_as_space);

}  // namespace bm::utility
