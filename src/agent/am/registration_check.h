#pragma once
// The registration check of the periodic refresh: takes over a new end name and new CA
// certificates from the Authorization Manager's view of this end.
#include <string>
#include <string_view>

#include "agent/am/network_timeouts.h"
#include "agent/am/refresh_outcome.h"
#include "agent/registration/registration_store.h"

namespace bm::agent {

// Blocking: run it off the event loop. The store copy changes only when the new value
// was written to the file, so a value that could not be stored is tried again next time.
// Restart only after new CA certificates were stored.
RefreshOutcome check_registration(EndRegistrationManager& store, const std::string& endpoint,
                                  NetworkTimeouts timeouts = {});

// The reply body applied to the store copy (the part after the HTTP exchange).
RefreshOutcome apply_registration_check(EndRegistrationManager& store, std::string_view body);

}  // namespace bm::agent
