#include "agent/channel/channel_sessions.h"

#include <algorithm>
#include <unordered_set>

namespace bm::agent {

std::optional<ChannelSession> ChannelSessionMap::find(const SessionKey& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<ChannelSession> ChannelSessionMap::find_by_instance(std::string_view instance_uuid) const {
  auto entry = find_entry_by_instance(instance_uuid);
  if (!entry) return std::nullopt;
  return std::move(entry->second);
}

std::optional<std::pair<SessionKey, ChannelSession>> ChannelSessionMap::find_entry_by_instance(
    std::string_view instance_uuid) const {
  for (const auto& [key, session] : entries_) {
    if (session.instance_uuid == instance_uuid) return std::pair(key, session);
  }
  return std::nullopt;
}

void ChannelSessionMap::insert(const SessionKey& key, ChannelSession session) {
  auto [it, inserted] = entries_.try_emplace(key, session);
  if (inserted) return;
  if (!it->second.shares_state_with(session)) {
    count_bytes(it->second);
    announce_removal();
  }
  it->second = std::move(session);
}

std::optional<ChannelSession> ChannelSessionMap::take(const SessionKey& key) {
  auto node = entries_.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<ChannelSession> ChannelSessionMap::remove(const SessionKey& key) {
  auto session = take(key);
  if (session) {
    retire(*session);
    announce_removal();
  }
  return session;
}

std::size_t ChannelSessionMap::remove_by_instance(std::string_view instance_uuid) {
  std::size_t removed = std::erase_if(entries_, [&](const auto& entry) {
    if (entry.second.instance_uuid != instance_uuid) return false;
    retire(entry.second);
    return true;
  });
  if (removed > 0) announce_removal();
  return removed;
}

std::size_t ChannelSessionMap::clear() {
  std::size_t count = entries_.size();
  for (const auto& [key, session] : entries_) retire(session);
  entries_.clear();
  if (count > 0) announce_removal();
  return count;
}

StopSignal ChannelSessionMap::next_removal(const asio::any_io_executor& executor) {
  if (!next_removal_) next_removal_.emplace(executor);
  return *next_removal_;
}

void ChannelSessionMap::announce_removal() {
  // Only a signal somebody took can have a waiter; the next one is made on demand.
  if (next_removal_) std::exchange(next_removal_, std::nullopt)->stop();
}

void ChannelSessionMap::retire(const ChannelSession& session) {
  session.cancel();
  count_bytes(session);
}

void ChannelSessionMap::count_bytes(const ChannelSession& session) {
  if (session.bytes_counted->exchange(true)) return;
  state_.add_closed_bytes(session.bytes_sent->load(), session.bytes_received->load());
}

ByteTotals ChannelSessionMap::byte_totals() const {
  ByteTotals totals;
  std::unordered_set<const std::atomic<std::uint64_t>*> seen;
  for (const auto& [key, session] : entries_) {
    if (session.bytes_counted->load() || !seen.insert(session.bytes_sent.get()).second) continue;
    totals.sent += session.bytes_sent->load();
    totals.received += session.bytes_received->load();
  }
  totals.sent += state_.closed_bytes_sent();
  totals.received += state_.closed_bytes_received();
  return totals;
}

ChannelSessions make_channel_sessions(const asio::any_io_executor& executor, SharedState state) {
  return make_async_guarded<ChannelSessionMap>(executor, std::move(state));
}

}  // namespace bm::agent
