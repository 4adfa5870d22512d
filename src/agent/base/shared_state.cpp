/*
 * Holds the edge session's state behind shared handles, which create allocates and copies point
 * to. The flag and totals are atomics; the endpoint text has its own mutex.
 */
#include "agent/base/shared_state.h"

namespace bm::agent {

SharedState SharedState::create() {
  SharedState state;
  state.edge_connected_ = std::make_shared<std::atomic<bool>>(false);
  state.edge_endpoint_ = std::make_shared<Endpoint>();
  state.closed_bytes_sent_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.closed_bytes_received_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  return state;
}

// Returns a copy made under the lock, so a later set_edge_endpoint cannot change what the caller
// holds.
std::optional<std::string> SharedState::edge_endpoint() const {
  std::lock_guard lock(edge_endpoint_->mutex);
  return edge_endpoint_->value;
}

void SharedState::set_edge_endpoint(std::optional<std::string> endpoint) {
  std::lock_guard lock(edge_endpoint_->mutex);
  edge_endpoint_->value = std::move(endpoint);
}

// Two separate additions: a reader in between can see the new sent total with the old received
// one.
void SharedState::add_closed_bytes(std::uint64_t sent, std::uint64_t received) {
  closed_bytes_sent_->fetch_add(sent);
  closed_bytes_received_->fetch_add(received);
}

}  // namespace bm::agent
