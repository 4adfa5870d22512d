#pragma once
// The end's authenticated client of the Authorization Manager and its bearer tokens.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/am/https_client.h"
#include "agent/registration/registration_store.h"
#include "common/error.h"

namespace bm::agent {

// What the client is built from: the registered certificate, a way to get the
// decrypted key (asked only once the certificate is known to be there) and the
// Authorization Manager certificate the user accepted, if any.
struct EndCredentials {
  std::optional<std::string> end_cert_pem;
  std::function<std::optional<std::string>()> private_key;
  std::optional<std::string> accepted_server_cert_pem;
};

// Mutual TLS with the end's identity; pins the accepted certificate when there is one,
// else trusts the system store with the host-name check.
Result<HttpsClient> build_authenticated_client(const EndCredentials& credentials,
                                               NetworkTimeouts timeouts = {});

// The same from the registration store: its certificate, decrypted key and pin.
Result<HttpsClient> build_authenticated_client(const EndRegistrationManager& store, NetworkTimeouts timeouts = {});

// A fresh bearer token, or nothing; each failure is logged here.
std::optional<std::string> obtain_token(HttpsClient& client, std::string_view endpoint);

}  // namespace bm::agent
