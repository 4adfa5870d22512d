#pragma once
// The two list requests to the Authorization Manager. Each builds a fresh
// authenticated client from the registration store and fetches a token for itself;
// an absent result means the retrieval failed (already logged) and the caller falls back.
#include <optional>
#include <string>
#include <vector>

#include "agent/am/network_timeouts.h"
#include "agent/model/channel_authorization.h"
#include "agent/model/edge_info.h"
#include "agent/registration/registration_store.h"

namespace bm::agent {

// Blocking: run them off the event loop (blocking_call).
std::optional<std::vector<EdgeInfo>> get_edges(const EndRegistrationManager& store, const std::string& endpoint,
                                               NetworkTimeouts timeouts = {});
std::optional<std::vector<ChannelAuthorization>> get_channel_authorizations(const EndRegistrationManager& store,
                                                                            const std::string& endpoint,
                                                                            NetworkTimeouts timeouts = {});

}  // namespace bm::agent
