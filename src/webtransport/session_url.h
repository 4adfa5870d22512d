#pragma once
// The "https://host:port/path" address a client connects a session to.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::webtransport {

struct SessionUrl {
  std::string host;          // without brackets for an IPv6 literal
  std::uint16_t port = 443;  // 443 when the URL names none
  std::string path = "/";    // path and query, "/" when the URL has none

  // "host:port" as the :authority field and the name resolver take it.
  std::string authority() const;
  // "https://host:port", the origin of a page served from this address.
  std::string origin() const;
};

Result<SessionUrl> parse_session_url(std::string_view url);

}  // namespace bm::webtransport
