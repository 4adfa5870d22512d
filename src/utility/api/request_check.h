#pragma once
// The check every request passes before routing: a loopback Host, an Origin (when sent)
// equal to the server's own origin, and the session cookie on every "/api/" path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utility/api/api_reply.h"

namespace bm::utility {

inline constexpr std::string_view kSessionCookieName = "brindlemoors_end_utility_token";

struct CheckedRequest {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::string_view path;  // the normalised path the router will match
  std::vector<std::string_view> cookie_headers;
};

// The refusal to send instead of routing, or nothing when the request may go on.
std::optional<ApiReply> check_request(const CheckedRequest& request, std::string_view token);

// The value of the first cookie called `name` in the Cookie headers, in order.
std::optional<std::string_view> find_cookie(const std::vector<std::string_view>& cookie_headers,
                                            std::string_view name);

}  // namespace bm::utility
