/*
 * Keeps one block of resumption data per server name, guarded by a mutex.
 */
#include "quic/session_tickets.h"

namespace bm::quic {

std::vector<std::uint8_t> SessionTicketStore::find(const std::string& server_name) const {
  std::lock_guard lock(mutex_);
  auto it = tickets_.find(server_name);
  // Copied under the lock; empty means none is kept.
  return it == tickets_.end() ? std::vector<std::uint8_t>{} : it->second;
}

void SessionTicketStore::keep(const std::string& server_name, std::vector<std::uint8_t> resumption_data) {
  std::lock_guard lock(mutex_);
  // Replacing a known name does not clear the store.
  if (tickets_.size() >= kMaxNames && !tickets_.contains(server_name)) tickets_.clear();
  tickets_[server_name] = std::move(resumption_data);
}

}  // namespace bm::quic
