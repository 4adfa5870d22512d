#pragma once
// A reply's header fields as both protocols send them, and the HTTP/1.1 head around them.
#include <string>
#include <utility>
#include <vector>

#include "utility/api/api_reply.h"

namespace bm::utility {

// Content-Type (when the reply has one), Content-Length, nosniff, the page's
// Content-Security-Policy for HTML, then the route's own headers.
std::vector<std::pair<std::string, std::string>> reply_fields(const ApiReply& reply);

// The status line and header fields of an HTTP/1.1 reply; `close` adds "Connection: close".
std::string http1_reply_head(const ApiReply& reply, bool close);

}  // namespace bm::utility
