#pragma once
// The status document the agent serves on its status socket, and how it is built from
// the registration read at start, the channel sessions, the shared state and the mapper.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/base/shared_state.h"
#include "agent/channel/channel_sessions.h"
#include "agent/packet/channel_mapper.h"

namespace bm::agent {

// What the status document reports of the registration store, as read when run mode started.
struct RegistrationSummary {
  std::optional<std::string> end_uuid;
  std::optional<std::string> auth_manager_endpoint;
};

struct RegistrationStatus {
  bool registered = false;
  std::optional<std::string> end_uuid;
  std::optional<std::string> auth_manager_endpoint;
};

struct EdgeStatus {
  bool connected = false;
  std::optional<std::string> endpoint;
};

struct SessionStats {
  std::uint64_t count = 0;
  std::uint64_t total_bytes_sent = 0;
  std::uint64_t total_bytes_received = 0;
};

struct ReachableEnd {
  std::string end_uuid;
  std::string end_name;
};

struct StatusInfo {
  RegistrationStatus registration;
  EdgeStatus edge;
  SessionStats sessions;
  std::vector<ReachableEnd> reachable_ends;
};

// Keys in the document's order; an absent text is null.
nlohmann::ordered_json to_json(const StatusInfo& status);

// The other ends that the authorizations join with my_end_uuid, each once, in the
// mapper's order; the name of the first authorization naming it, or "".
std::vector<ReachableEnd> reachable_ends(const std::vector<ChannelAuthorization>& authorizations,
                                         const std::string& my_end_uuid);

// Holds the sessions map's lock while it reads the sessions, the shared state and the
// mapper, so a document never mixes the state before and after a clean-up.
asio::awaitable<StatusInfo> build_status(const RegistrationSummary& registration, const ChannelSessions& sessions,
                                         const SharedState& state, const ChannelMapper& mapper);

}  // namespace bm::agent
