/*
 * Registers an end that has no stored UUID and stores the credentials it receives. Control runs in
 * a fixed order: the store is checked, trust in the server is settled by a given certificate or a
 * probe, the request is sent with the bootstrap identity, and the reply is checked before anything
 * is written. A failure at any step returns an error text and leaves the steps after it undone.
 * The pin chosen early is carried in a local variable to both the client and the final store.
 */
#include "agent/am/register_end.h"

#include <iostream>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/am/am_requests.h"
#include "agent/am/https_client.h"
#include "agent/am/issued_credentials.h"
#include "agent/am/server_cert.h"
#include "agent/am/tls_client_config.h"
#include "agent/base/agent_log.h"
#include "agent/registration/bootstrap_identity.h"
#include "agent/registration/registration_store.h"
#include "common/process_exit.h"
#include "common/strict_json.h"
#include "common/x509.h"

namespace bm::agent {
namespace {

// Builds the client for the one request made before the end has credentials of its own. With a
// pin, the pinned certificate and the identity go into the configuration together; without one,
// only the identity is set and the configuration's other defaults stand.
Result<HttpsClient> bootstrap_client(const std::optional<std::string>& pinned_pem, NetworkTimeouts timeouts) {
  constexpr std::string_view kIdentityFailure = "Failed to load embedded end-g1 identity";
  auto identity = load_bootstrap_identity();
  if (!identity) return fail(fmt::format("{}: {}", kIdentityFailure, identity.error().message));
  TlsClientConfig config;
  if (pinned_pem) {
    // The pin is stored and passed around as PEM, but the configuration takes the certificate as
    // DER bytes.
    auto der = pem_to_der(*pinned_pem);
    if (!der) return fail("Failed to decode accepted server cert PEM");
    auto pinned = build_tls_config_with_accepted_cert(*der, identity->cert_pem, identity->key_pem);
    if (!pinned) return fail("Failed to build TLS config");
    config = std::move(*pinned);
  } else {
    auto loaded = load_client_identity(identity->cert_pem, identity->key_pem);
    if (!loaded) return fail(fmt::format("{}: {}", kIdentityFailure, loaded.error().message));
    config.identity = std::move(*loaded);
  }
  auto client = HttpsClient::create(std::move(config), timeouts);
  if (!client) return fail("Failed to build HTTP client");
  return client;
}

std::string trimmed(const std::string& text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  // A last non-space character surely exists once a first one was found. For " ab\n" first is 1
  // and the last is 2, so the length is 2 - 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Why the issued values must not be stored: an end UUID of another form, a certificate
// or key that does not read or belong together, CA certificates that do not read.
Result<void> check_issued(const std::string& end_uuid, const std::string& cert_pem, const std::string& key_pem,
                          const std::string& ca_pem) {
  if (!is_uuid_text(end_uuid)) return fail("end.uuid is not a UUID");
  if (auto pair = check_issued_pair(cert_pem, key_pem); !pair) return std::unexpected(pair.error());
  // Runs last, so its result is the result of the whole check.
  return check_ca_certificates(ca_pem);
}

}  // namespace

Result<void> register_end(const RegisterRequest& request, NetworkTimeouts timeouts) {
  EndRegistrationManager store = EndRegistrationManager::load();
  // A stored UUID ends the call before any connection is made, so running the command again is a
  // success and does not create a second end.
  if (store.end_uuid) {
    std::cout << fmt::format("End is already registered with UUID: {}\n", *store.end_uuid) << std::flush;
    return {};
  }

  // Asking for a registration that cannot be kept would leave an orphan end at the
  // Authorization Manager on every attempt.
  if (auto writable = store.check_writable(); !writable)
    return fail(fmt::format("The registration store {} cannot be written: {}", kRegistrationFile,
                            writable.error().message));

  // The pin is kept only together with a successful registration.
  std::optional<std::string> pinned;
  if (request.accepted_server_cert_pem) {
    // An option that is present but empty is refused here, before it could be taken for a pin.
    if (request.accepted_server_cert_pem->empty())
      return fail("--accept-server-cert needs the PEM text of the accepted certificate");
    // A certificate given by the caller replaces the probe: no comparison with the stored pin is
    // made, and the server has to match it when the request is sent.
    pinned = request.accepted_server_cert_pem;
  } else {
    // The stored certificate is handed over so that a server already accepted needs no new
    // approval. Of the three outcomes, ProbeTrusted leaves pinned empty, which selects the client
    // without a pin.
    auto outcome = probe_and_verify_server_cert(request.auth_manager_endpoint, store.accepted_server_cert_pem, timeouts);
    if (!outcome) {
      std::string text = fmt::format("Server certificate verification failed: {}", outcome.error().message);
      AGENT_LOG(BaseWebTransport, Error, kDirNone, "{}", text);
      return fail(text);
    }
    if (auto* pin = std::get_if<ProbePin>(&*outcome)) pinned = pin->pem;
    if (auto* approval = std::get_if<ProbeApprovalRequired>(&*outcome)) {
      std::cout << approval->line();
      // Ends the process before the protection code is sent and before the store is changed.
      exit_process(2);
    }
  }

  AmRequest registration = registration_request(request.auth_manager_endpoint, request.end_name, request.protection_code);
  // The URL has to be logged before send_am_request, because the request is moved into that call.
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Registering to Authorization Manager at {}", registration.http.url);
  auto client = bootstrap_client(pinned, timeouts);
  if (!client) return std::unexpected(client.error());

  auto reply = send_am_request(*client, request.auth_manager_endpoint, std::move(registration));
  if (!reply) {
    std::string text = fmt::format("Error registering to Authorization Manager: {}", reply.error().text);
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "{}", text);
    return fail(text);
  }
  if (!reply->success()) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to register to Authorization Manager: {} {}",
              reply->status_text(), reply->body);
    std::string detail;
    // For these two statuses the reply body goes to the log only, and the user gets a fixed
    // sentence. For other statuses the trimmed body is shown, or a general sentence when nothing
    // is left after trimming.
    if (reply->status == 401 || reply->status == 403) {
      detail = "The protection code is invalid.";
    } else {
      detail = trimmed(reply->body);
      if (detail.empty()) detail = "The Authorization Manager rejected the request.";
    }
    return fail(fmt::format("Registration failed ({}): {}", reply->status_text(), detail));
  }

  auto parsed = parse_json(reply->body);
  if (!parsed) {
    return fail(fmt::format("Registration failed: invalid response from Authorization Manager: {}",
                            parsed.error().message));
  }
  const nlohmann::json& document = *parsed;
  struct Member {
    const char* path;
    nlohmann::json::json_pointer pointer;
  };
  // The order of this table fixes the indexes used below: values[0] is the end UUID, 1 the
  // certificate, 2 the private key and 3 the CA certificates. A reordering must be carried into
  // check_issued and set_registration_data.
  const Member members[] = {{"end.uuid", nlohmann::json::json_pointer("/end/uuid")},
                            {"certificate", nlohmann::json::json_pointer("/certificate")},
                            {"private_key", nlohmann::json::json_pointer("/private_key")},
                            {"ca_certificates", nlohmann::json::json_pointer("/ca_certificates")}};
  std::string values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const nlohmann::json* value = nullptr;
    // contains is asked first because at throws when the pointer leads nowhere. A null or a number
    // is later reported as missing too.
    if (document.is_object() && document.contains(members[i].pointer)) value = &document.at(members[i].pointer);
    if (value == nullptr || !value->is_string())
      return fail(fmt::format("Registration failed: '{}' is missing in the response from Authorization Manager",
                              members[i].path));
    values[i] = value->get<std::string>();
  }
  // Has to come before the store is touched: past this point the values are written as they are.
  if (auto usable = check_issued(values[0], values[1], values[2], values[3]); !usable)
    return fail(fmt::format("Registration failed: the reply of the Authorization Manager cannot be used: {}",
                            usable.error().message));
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Successfully registered to Authorization Manager (End UUID: {})",
            values[0]);

  // A pin from this run replaces the stored one. When the system trust store was enough there is
  // no new pin, and an older one is kept.
  store.accepted_server_cert_pem = pinned ? pinned : store.accepted_server_cert_pem;
  auto stored = store.set_registration_data(values[0], request.end_name, request.auth_manager_endpoint, values[1],
                                            values[2], values[3]);
  if (!stored) return fail("The registration could not be kept; the registration store is unchanged.");
  return {};
}

}  // namespace bm::agent
