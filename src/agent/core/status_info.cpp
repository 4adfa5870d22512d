/*
 * Gathers the agent's live state into a StatusInfo and turns that into JSON. build_status takes
 * the figures while holding the sessions lock and uses reachable_ends to reduce the authorizations
 * to a list of peers; to_json then works on the finished copy and needs no lock.
 */
#include "agent/core/status_info.h"

#include <algorithm>

namespace bm::agent {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const StatusInfo& status) {
  // Created as an array explicitly, so that having no reachable ends prints as [] and not as null.
  nlohmann::ordered_json ends = nlohmann::ordered_json::array();
  for (const auto& end : status.reachable_ends) {
    ends.push_back({{"end_uuid", end.end_uuid}, {"end_name", end.end_name}});
  }
  return {
      {"registration",
       {{"registered", status.registration.registered},
        {"end_uuid", optional_text(status.registration.end_uuid)},
        {"auth_manager_endpoint", optional_text(status.registration.auth_manager_endpoint)}}},
      {"edge", {{"connected", status.edge.connected}, {"endpoint", optional_text(status.edge.endpoint)}}},
      {"sessions",
       {{"count", status.sessions.count},
        {"total_bytes_sent", status.sessions.total_bytes_sent},
        {"total_bytes_received", status.sessions.total_bytes_received}}},
      {"reachable_ends", ends},
  };
}

// Picks the opposite side of each authorization that names my_end_uuid on either side. With my end
// A, the pairs A-B, C-A and B-A give B, then C: the third pair adds nothing.
std::vector<ReachableEnd> reachable_ends(const std::vector<ChannelAuthorization>& authorizations,
                                         const std::string& my_end_uuid) {
  std::vector<ReachableEnd> ends;
  for (const auto& authorization : authorizations) {
    const std::string* other = nullptr;
    const std::optional<std::string>* name = nullptr;
    // The initiator side is tested first, so an authorization with my_end_uuid on both sides lists
    // this end itself.
    if (authorization.initiator_end_uuid == my_end_uuid) {
      other = &authorization.responder_end_uuid;
      name = &authorization.responder_end_name;
    } else if (authorization.responder_end_uuid == my_end_uuid) {
      other = &authorization.initiator_end_uuid;
      name = &authorization.initiator_end_name;
    } else {
      continue;
    }
    // The first entry for an end wins, even if its name is empty and a later authorization carries
    // one.
    bool listed = std::ranges::any_of(ends, [&](const ReachableEnd& end) { return end.end_uuid == *other; });
    if (!listed) ends.push_back({*other, name->value_or("")});
  }
  return ends;
}

asio::awaitable<StatusInfo> build_status(const RegistrationSummary& registration, const ChannelSessions& sessions,
                                         const SharedState& state, const ChannelMapper& mapper) {
  StatusInfo status;
  status.registration = {registration.end_uuid.has_value(), registration.end_uuid,
                         registration.auth_manager_endpoint};
  // The lock is held until the coroutine finishes, so the count, the byte totals, the edge state
  // and the authorizations are all read under it.
  auto map = co_await sessions->lock();
  ByteTotals totals = map->byte_totals();
  status.sessions = {map->size(), totals.sent, totals.received};
  status.edge = {state.edge_connected(), state.edge_endpoint()};
  status.reachable_ends = reachable_ends(mapper.get_all_authorizations(), registration.end_uuid.value_or(""));
  co_return status;
}

}  // namespace bm::agent
