/*
 * Asks the Authorization Manager how it sees this end and applies the answer to the caller's
 * store. check_registration does the exchange and treats any failure there as a reason to log and
 * carry on, so an unreachable server never stops the agent. apply_registration_check then handles
 * the name and the CA certificates one after the other, each on a clone that replaces the store
 * only after it was written.
 */
#include "agent/am/registration_check.h"

#include <nlohmann/json.hpp>

#include "agent/am/am_client.h"
#include "agent/am/am_requests.h"
#include "agent/base/agent_log.h"
#include "common/strict_json.h"

namespace bm::agent {

RefreshOutcome check_registration(EndRegistrationManager& store, const std::string& endpoint,
                                  NetworkTimeouts timeouts) {
  // Without a UUID there is nothing to ask about, so an unregistered end makes no connection.
  if (!store.end_uuid) return RefreshOutcome::Continue;
  auto client = build_authenticated_client(store, timeouts);
  if (!client) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Failed to obtain token for registration check");
    return RefreshOutcome::Continue;
  }
  AmRequest request = registration_check_request(endpoint, *store.end_uuid);
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Checking registration at {}", request.http.url);
  auto reply = send_am_request(*client, endpoint, std::move(request));
  if (!reply) {
    // A missing token gets the same log line as a client that could not be built; other failures
    // carry their own text.
    if (reply.error().kind == AmFailure::Kind::NoToken) {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Failed to obtain token for registration check");
    } else {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Registration check error: {}", reply.error().text);
    }
    return RefreshOutcome::Continue;
  }
  if (!reply->success()) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Registration check failed: {}", reply->status_text());
    return RefreshOutcome::Continue;
  }
  return apply_registration_check(store, reply->body);
}

RefreshOutcome apply_registration_check(EndRegistrationManager& store, std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Registration check: failed to parse response");
    return RefreshOutcome::Continue;
  }
  const nlohmann::json& reply = *parsed;

  // A reply that names no end leaves the stored name alone: only a name given as text
  // replaces it (the empty text included).
  const std::string stored_name = store.end_name.value_or("");
  auto name = reply.find("end_name");
  // An absent stored name counts as the empty text, so an empty name in the reply is then no
  // change.
  if (name != reply.end() && name->is_string() && name->get_ref<const std::string&>() != stored_name) {
    const auto& new_name = name->get_ref<const std::string&>();
    AGENT_LOG(BaseWebTransport, Info, kDirNone, "End name updated: \"{}\" -> \"{}\"", stored_name, new_name);
    // Taken over only once stored (the setter reports a failure), so the next check tries again.
    EndRegistrationManager updated = store.clone();
    if (updated.set_end_name(new_name)) store = std::move(updated);
  } else {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Registration check: end_name=\"{}\" (unchanged)", stored_name);
  }

  auto ca = reply.find("ca_certificates");
  if (ca == reply.end() || !ca->is_string()) return RefreshOutcome::Continue;
  const auto& new_ca = ca->get_ref<const std::string&>();
  // The texts are compared exactly. Without this test, a reply repeating the known certificates
  // would restart the agent at every check.
  if (new_ca.empty() || new_ca == store.ca_cert_pem.value_or("")) return RefreshOutcome::Continue;
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "CA certificates updated from server, restarting to apply...");
  // Cloned after the name step, so a name taken over above is part of this copy and is not lost
  // when it replaces the store.
  EndRegistrationManager updated = store.clone();
  if (auto stored = updated.set_ca_certificates(new_ca); !stored) {
    // Restarting would read the old file again and come back here every period.
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Could not store the new CA certificates, not restarting: {}",
              stored.error().message);
    return RefreshOutcome::Continue;
  }
  // The caller's copy is brought up to date before Restart is returned, so it matches what was
  // written.
  store = std::move(updated);
  return RefreshOutcome::Restart;
}

}  // namespace bm::agent
