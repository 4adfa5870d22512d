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
  std::optional<std::string_view> host;  // the first Host header
  std::optional<std::string_view> origin;
  std::string_view path;  // the normalised path the router will match
  std::vector<std::string_view> cookie_headers;
  std::size_t host_headers = 1;                     // how many Host headers came
  std::optional<std::string_view> target_authority;  // of an absolute-form target
};

// The refusal to send instead of routing, or nothing when the request may go on. Before
// the loopback check, a request that names its host ambiguously (two Host headers, user
// information before the host, an absolute-form target naming another authority) is
// refused with 400: no browser sends those, and each reader of them could see another host.
std::optional<ApiReply> check_request(const CheckedRequest& request, std::string_view token);

// The value of the first cookie called `name` in the Cookie headers, in order.
std::optional<std::string_view> find_cookie(const std::vector<std::string_view>& cookie_headers,
                                            std::string_view name);

}  // namespace bm::utility
