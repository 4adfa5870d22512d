#pragma once
// The Authorization Manager endpoint: where to connect, and how request URLs are formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::agent {

struct EndpointAddress {
  std::string host;  // as written in the URL; an IPv6 address keeps its brackets
  std::uint16_t port = 443;
};

// Host and port of the endpoint URL; the port is 443 when the URL names none or names
// its scheme's default. Fails with the URL parser's text, or "No host in URL".
Result<EndpointAddress> endpoint_address(std::string_view endpoint);

// Every trailing '/' of the endpoint removed, then the path appended.
std::string trimmed_url(std::string_view endpoint, std::string_view path);
// The path appended to the endpoint as stored (a trailing '/' gives a double slash).
std::string untrimmed_url(std::string_view endpoint, std::string_view path);

}  // namespace bm::agent
