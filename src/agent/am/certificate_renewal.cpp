/*
 * Replaces the end's certificate and key when the stored certificate nears expiry.
 * check_and_renew_certificate reads the first stored certificate, asks for a new pair if few days
 * are left and passes a successful reply to process_renewal_response, which checks the pair,
 * writes it and only then updates the store in memory. Every path except a completed write returns
 * Continue and leaves the store as it was, so a later call can try again.
 */
#include "agent/am/certificate_renewal.h"

#include <nlohmann/json.hpp>

#include "agent/am/am_client.h"
#include "agent/am/am_requests.h"
#include "agent/am/issued_credentials.h"
#include "agent/base/agent_log.h"
#include "common/pem.h"
#include "common/strict_json.h"
#include "common/x509.h"

namespace bm::agent {
namespace {

// Why the renewed pair must not replace the stored one, or nothing when it may.
Result<void> check_renewed_pair(const EndRegistrationManager& store, std::string_view cert_pem,
                                std::string_view key_pem) {
  auto cert = check_issued_pair(cert_pem, key_pem);
  if (!cert) return std::unexpected(cert.error());
  auto new_end = certificate_not_after(**cert);
  if (!new_end) return std::unexpected(new_end.error());
  // Without a readable stored certificate there is nothing to outlast and the pair passes. Equal
  // end times are refused, so a reply that returns the stored certificate again cannot cause a
  // restart on each check.
  if (auto old_cert = first_certificate(store.end_cert_pem.value_or(""))) {
    auto old_end = certificate_not_after(**old_cert);
    if (old_end && *new_end <= *old_end) return fail("the new certificate does not expire later than the stored one");
  }
  return {};
}

}  // namespace

// 60 days 23 hours give 60, and 12 hours past expiry still give 0; -1 comes only after a full day.
Result<long long> certificate_days_left(const X509& cert, std::chrono::system_clock::time_point now) {
  auto not_after = certificate_not_after(cert);
  if (!not_after) return std::unexpected(not_after.error());
  // duration_cast truncates toward zero.
  return std::chrono::duration_cast<std::chrono::days>(*not_after - now).count();
}

RefreshOutcome check_and_renew_certificate(EndRegistrationManager& store, const std::string& endpoint,
                                           std::chrono::system_clock::time_point now, NetworkTimeouts timeouts) {
  // An agent without a stored certificate or UUID has nothing to renew, so this returns without
  // logging.
  if (!store.end_cert_pem || !store.end_uuid) return RefreshOutcome::Continue;
  auto certificates = load_certificates(*store.end_cert_pem);
  if (!certificates || certificates->empty()) return RefreshOutcome::Continue;
  // Only the first certificate of the PEM decides; the expiry of others that follow it is not
  // looked at.
  auto cert = parse_der_certificate(certificates->front());
  if (!cert) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to parse client certificate: {}", cert.error().message);
    return RefreshOutcome::Continue;
  }
  auto days = certificate_days_left(**cert, now);
  if (!days) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to parse client certificate: {}", days.error().message);
    return RefreshOutcome::Continue;
  }
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Client certificate expires in {} days", *days);
  // At 61 days nothing is sent; at 60, or at a negative count after expiry, the renewal goes
  // ahead.
  if (*days > kRenewalThresholdDays) return RefreshOutcome::Continue;

  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Certificate expires in {} days (threshold: {}), requesting renewal...",
            *days, kRenewalThresholdDays);
  auto client = build_authenticated_client(store, timeouts);
  if (!client) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Error during certificate renewal: {}", client.error().message);
    return RefreshOutcome::Continue;
  }
  auto reply = send_am_request(*client, endpoint, renewal_request(endpoint, *store.end_uuid));
  if (!reply) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Error during certificate renewal: {}", reply.error().text);
    return RefreshOutcome::Continue;
  }
  if (!reply->success()) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Certificate renewal failed: {}", reply->status_text());
    return RefreshOutcome::Continue;
  }
  return process_renewal_response(store, reply->body, endpoint);
}

RefreshOutcome process_renewal_response(EndRegistrationManager& store, std::string_view body,
                                        const std::string& endpoint) {
  auto parsed = parse_json(body);
  if (!parsed) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to parse renewal response: {}", parsed.error().message);
    return RefreshOutcome::Continue;
  }
  const nlohmann::json& reply = *parsed;
  // A reply that is not an object yields end() for both, the same as one lacking the members.
  auto certificate = reply.is_object() ? reply.find("certificate") : reply.end();
  auto private_key = reply.is_object() ? reply.find("private_key") : reply.end();
  // Logged as Info, since a reply without both strings counts as no renewal issued rather than as
  // an error.
  if (certificate == reply.end() || private_key == reply.end() || !certificate->is_string() ||
      !private_key->is_string()) {
    AGENT_LOG(BaseWebTransport, Info, kDirNone, "Renewal response does not contain new certificate (no renewal issued)");
    return RefreshOutcome::Continue;
  }
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Received new certificate and private key from renewal");
  // References into parsed, which stays alive until the function returns.
  const auto& cert_pem = certificate->get_ref<const std::string&>();
  const auto& key_pem = private_key->get_ref<const std::string&>();
  if (auto usable = check_renewed_pair(store, cert_pem, key_pem); !usable) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Renewed certificate not used, keeping the current one: {}",
              usable.error().message);
    return RefreshOutcome::Continue;
  }
  auto ca = reply.find("ca_certificates");
  // An absent or non-string member keeps the stored CA certificates; an empty string is passed on
  // as it is.
  std::string ca_pem = ca != reply.end() && ca->is_string() ? ca->get<std::string>() : store.ca_cert_pem.value_or("");

  // Written through a copy: on failure the task keeps the credentials the file still holds.
  EndRegistrationManager renewed = store.clone();
  if (auto stored = renewed.set_registration_data(store.end_uuid.value_or(""), store.end_name.value_or(""), endpoint,
                                                  cert_pem, key_pem, std::move(ca_pem));
      !stored) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone,
              "Could not store the renewed certificate, keeping the current one: {}", stored.error().message);
    return RefreshOutcome::Continue;
  }
  // Done only after the write has succeeded, so that memory never holds credentials the file
  // lacks.
  store = std::move(renewed);
  AGENT_LOG(BaseWebTransport, Info, kDirNone,
            "Registration updated with renewed certificate, restarting process to apply new TLS credentials...");
  return RefreshOutcome::Restart;
}

}  // namespace bm::agent
