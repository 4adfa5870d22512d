/*
 * Describes requests to the Authorization Manager as plain data and sends them. The builders
 * settle method, URL, headers, body and whether a token is needed, but touch no network.
 * send_am_request then adds the token, which it gets from obtain_token; that function builds its
 * own request with token_request and sends it directly on the client, so fetching a token does not
 * lead back into send_am_request.
 */
#include "agent/am/am_requests.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/am/am_client.h"
#include "agent/am/endpoint_url.h"

namespace bm::agent {
namespace {

AmRequest get(std::string url, bool carries_token) {
  return AmRequest{HttpRequest{"GET", std::move(url), {}, {}}, carries_token};
}

}  // namespace

AmRequest registration_request(std::string_view endpoint, std::string_view end_name,
                               std::string_view protection_code) {
  // The dumped name brings its own quotes and escapes, so the template puts none around {0}. An
  // empty name gives {"end_dn":"End","end_name":"End","description":""}.
  std::string name = end_name.empty() ? "End" : std::string(end_name);
  // Members in this order, written compactly; a name that is not UTF-8 is sent with
  // U+FFFD in place of its bad bytes rather than failing.
  std::string body = fmt::format(R"({{"end_dn":{0},"end_name":{0},"description":""}})",
                                 nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  HttpRequest http{"POST", untrimmed_url(endpoint, "/api/registration/end"),
                   {{"Content-Type", "application/json"}}, std::move(body)};
  if (!protection_code.empty()) http.headers.emplace_back("X-Protection-Code", protection_code);
  return AmRequest{std::move(http), false};
}

AmRequest token_request(std::string_view endpoint) { return get(trimmed_url(endpoint, "/auth/token"), false); }

AmRequest edges_request(std::string_view endpoint) {
  return get(untrimmed_url(endpoint, "/api/edge?revoked=false&valid=true"), true);
}

AmRequest channel_authorizations_request(std::string_view endpoint) {
  return get(untrimmed_url(endpoint, "/api/channel-authorization?revoked=false&valid=true"), true);
}

AmRequest registration_check_request(std::string_view endpoint, std::string_view end_uuid) {
  return get(trimmed_url(endpoint, fmt::format("/api/registration/end/{}", end_uuid)), true);
}

AmRequest renewal_request(std::string_view endpoint, std::string_view end_uuid) {
  return AmRequest{HttpRequest{"PUT", trimmed_url(endpoint, fmt::format("/api/registration/end/{}", end_uuid)),
                               {}, {}},
                   false};
}

std::expected<HttpReply, AmFailure> send_am_request(HttpsClient& client, std::string_view endpoint,
                                                    AmRequest request) {
  // Nothing is cached here, so a request with a token costs two exchanges on the same client. If
  // the first yields no token, the request itself is not sent.
  if (request.carries_token) {
    auto token = obtain_token(client, endpoint);
    if (!token) return std::unexpected(AmFailure{AmFailure::Kind::NoToken, "no token"});
    request.http.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
  }
  auto reply = client.send(request.http);
  if (!reply) return std::unexpected(AmFailure{AmFailure::Kind::NotSent, reply.error().message});
  // The client's error type is not AmFailure, so the reply is moved out of one expected and into
  // the other.
  return std::move(*reply);
}

}  // namespace bm::agent
