#pragma once
// Renewal of the end's certificate: when it has 60 or fewer whole days left, a new
// certificate and key are asked for and, once stored, the agent restarts to use them.
#include <chrono>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "agent/am/network_timeouts.h"
#include "agent/am/refresh_outcome.h"
#include "agent/registration/registration_store.h"

namespace bm::agent {

inline constexpr long long kRenewalThresholdDays = 60;

// Whole days from now to the certificate's notAfter, truncated toward zero: 0 in the
// last day, negative after expiry.
Result<long long> certificate_days_left(const X509& cert, std::chrono::system_clock::time_point now);

// Blocking: run it off the event loop.
RefreshOutcome check_and_renew_certificate(EndRegistrationManager& store, const std::string& endpoint,
                                           std::chrono::system_clock::time_point now,
                                           NetworkTimeouts timeouts = {});

// Restart only once the new certificate and its key are in the file: the key must
// belong to the certificate and the certificate must outlast the stored one. Anything
// less keeps the stored credentials (file and copy) so the next period asks again.
RefreshOutcome process_renewal_response(EndRegistrationManager& store, std::string_view body,
                                        const std::string& endpoint);

}  // namespace bm::agent
