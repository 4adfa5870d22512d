#pragma once
// Every request the agent sends to the Authorization Manager, with its URL form,
// headers and body, and the sender that fetches a fresh token for each request that
// carries one.
#include <expected>
#include <string>
#include <string_view>

#include "agent/am/https_client.h"

namespace bm::agent {

struct AmRequest {
  HttpRequest http;
  bool carries_token = false;  // "Authorization: Bearer {}" with a token fetched just before
};

// POST "/api/registration/end" (untrimmed) with the EndInfo body; the protection code
// header only when a code is given. Sent with the bootstrap identity.
AmRequest registration_request(std::string_view endpoint, std::string_view end_name,
                               std::string_view protection_code);
// GET "/auth/token" (trimmed), no headers.
AmRequest token_request(std::string_view endpoint);
// GET "/api/edge?revoked=false&valid=true" (untrimmed), with a token.
AmRequest edges_request(std::string_view endpoint);
// GET "/api/channel-authorization?revoked=false&valid=true" (untrimmed), with a token.
AmRequest channel_authorizations_request(std::string_view endpoint);
// GET "/api/registration/end/{uuid}" (trimmed), with a token.
AmRequest registration_check_request(std::string_view endpoint, std::string_view end_uuid);
// PUT "/api/registration/end/{uuid}" (trimmed), empty body, no token.
AmRequest renewal_request(std::string_view endpoint, std::string_view end_uuid);

// Why a request got no reply: no token could be obtained (already logged by
// obtain_token), or the request itself was not sent or not answered.
struct AmFailure {
  enum class Kind { NoToken, NotSent } kind;
  std::string text;
};

// Sends the request with the client; a request that carries a token obtains one first
// with the same client. Any status is a reply; the caller judges it.
std::expected<HttpReply, AmFailure> send_am_request(HttpsClient& client, std::string_view endpoint,
                                                    AmRequest request);

}  // namespace bm::agent
