/*
 * Builds the HTTPS client that presents the end's registered certificate, and uses such a client
 * to fetch bearer tokens. The overload taking the registration store only repackages it as
 * credentials; the other one checks them and chooses between a TLS setup pinned to an accepted
 * server certificate and one that sets the identity alone. A failed build comes back as an error
 * for the caller to handle, whereas obtain_token logs its own failures and returns nothing.
 */
#include "agent/am/am_client.h"

#include <nlohmann/json.hpp>

#include "agent/am/am_requests.h"
#include "agent/base/agent_log.h"
#include "common/strict_json.h"
#include "common/x509.h"

namespace bm::agent {

Result<HttpsClient> build_authenticated_client(const EndCredentials& credentials, NetworkTimeouts timeouts) {
  if (!credentials.end_cert_pem) return fail("No registration certificate");
  // An unset key function counts as a missing key; calling an empty std::function would throw.
  std::optional<std::string> key = credentials.private_key ? credentials.private_key() : std::nullopt;
  if (!key) return fail("No registration private key");

  TlsClientConfig config;
  if (const auto& accepted = credentials.accepted_server_cert_pem) {
    // An empty or undecodable pin must never act as "no pin" or as a match.
    auto der = pem_to_der(*accepted);
    if (!der) return fail("Failed to decode accepted server certificate PEM");
    auto pinned = build_tls_config_with_accepted_cert(*der, *credentials.end_cert_pem, *key);
    if (!pinned) return fail("Failed to build TLS config for authenticated client");
    config = std::move(*pinned);
  } else {
    auto identity = load_client_identity(*credentials.end_cert_pem, *key);
    if (!identity) return fail("Failed to load registration identity");
    config.identity = std::move(*identity);
  }
  auto client = HttpsClient::create(std::move(config), timeouts);
  if (!client) return fail("Failed to build authenticated HTTP client");
  return client;
}

std::optional<std::string> obtain_token(HttpsClient& client, std::string_view endpoint) {
  AmRequest request = token_request(endpoint);
  const std::string& url = request.http.url;
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Obtaining token via {}", url);
  auto reply = client.send(request.http);
  if (!reply) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Error obtaining token at {}: {}", url, reply.error().message);
    return std::nullopt;
  }
  if (!reply->success()) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Token request failed at {}: {}", url, reply->status_text());
    return std::nullopt;
  }
  // A successful status is not enough: a body such as [] or {"token": 5} falls through to the
  // error below, since get would throw on a non-string.
  auto json = parse_json(reply->body);
  if (json && json->is_object()) {
    auto token = json->find("token");
    if (token != json->end() && token->is_string()) {
      AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Successfully obtained token via {}", url);
      return token->get<std::string>();
    }
  }
  AGENT_LOG(BaseWebTransport, Error, kDirNone, "Token response missing 'token' field from {}", url);
  return std::nullopt;
}

Result<HttpsClient> build_authenticated_client(const EndRegistrationManager& store, NetworkTimeouts timeouts) {
  // The lambda only refers to store. The other overload calls it before returning and does not
  // keep it, so store need not outlive this call.
  return build_authenticated_client(
      EndCredentials{store.end_cert_pem, [&store] { return store.get_private_key(); }, store.accepted_server_cert_pem},
      timeouts);
}

}  // namespace bm::agent
