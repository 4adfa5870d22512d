/*
 * Files sessions by key in entries_ and keeps instance_keys_, a second index from instance id to
 * keys, in step with every change. Lookups hand out copies, so a session can be retired through a
 * copy while its entry is still in the map. Removals cancel the session, move its bytes to the
 * closed totals in state_ and then wake waiters; take does none of this. byte_totals adds the live
 * entries to those closed totals.
 */
#include "agent/channel/channel_sessions.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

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
  auto indexed = instance_keys_.find(instance_uuid);
  if (indexed == instance_keys_.end()) return std::nullopt;
  if (indexed->second.size() == 1) {
    const SessionKey& key = indexed->second.front();
    // at() relies on the index naming only keys that are present in entries_.
    return std::pair(key, entries_.at(key));
  }
  // Several entries of one instance (a re-key in progress): the first in the map's order.
  for (const auto& [key, session] : entries_) {
    if (session.instance_uuid == instance_uuid) return std::pair(key, session);
  }
  return std::nullopt;
}

void ChannelSessionMap::insert(const SessionKey& key, ChannelSession session) {
  auto [it, inserted] = entries_.try_emplace(key, session);
  if (inserted) {
    index_entry(key, it->second);
    return;
  }
  // Putting the same session back counts nothing, since its counters are still live; the bytes of
  // a different one would be lost with the overwrite.
  if (!it->second.shares_state_with(session)) {
    count_bytes(it->second);
    announce_removal();
  }
  // The old session's instance id is needed to find its key in the index, so this comes before the
  // overwrite.
  unindex_entry(key, it->second);
  it->second = std::move(session);
  index_entry(key, it->second);
}

std::optional<ChannelSession> ChannelSessionMap::take(const SessionKey& key) {
  auto node = entries_.extract(key);
  if (node.empty()) return std::nullopt;
  unindex_entry(key, node.mapped());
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
  auto indexed = instance_keys_.find(instance_uuid);
  if (indexed == instance_keys_.end()) return 0;
  const std::vector<SessionKey> keys = std::move(indexed->second);
  instance_keys_.erase(indexed);
  // extract finds a node each time, because the index lists a key once and only while it is in
  // entries_.
  for (const SessionKey& key : keys) retire(entries_.extract(key).mapped());
  announce_removal();
  return keys.size();
}

std::size_t ChannelSessionMap::clear() {
  std::size_t count = entries_.size();
  for (const auto& [key, session] : entries_) retire(session);
  entries_.clear();
  instance_keys_.clear();
  if (count > 0) announce_removal();
  return count;
}

StopSignal ChannelSessionMap::next_removal(const asio::any_io_executor& executor) {
  if (!next_removal_) next_removal_.emplace(executor);
  return *next_removal_;
}

// The slot is emptied before stop(), so a later next_removal call gets a fresh signal, not one
// already stopped.
void ChannelSessionMap::announce_removal() {
  // Only a signal somebody took can have a waiter; the next one is made on demand.
  if (next_removal_) std::exchange(next_removal_, std::nullopt)->stop();
}

void ChannelSessionMap::index_entry(const SessionKey& key, const ChannelSession& session) {
  if (session.instance_uuid) instance_keys_[*session.instance_uuid].push_back(key);
}

void ChannelSessionMap::unindex_entry(const SessionKey& key, const ChannelSession& session) {
  if (!session.instance_uuid) return;
  auto indexed = instance_keys_.find(*session.instance_uuid);
  if (indexed == instance_keys_.end()) return;
  std::erase(indexed->second, key);
  if (indexed->second.empty()) instance_keys_.erase(indexed);
}

void ChannelSessionMap::retire(const ChannelSession& session) {
  session.cancel();
  count_bytes(session);
}

void ChannelSessionMap::count_bytes(const ChannelSession& session) {
  // exchange returns the earlier value, so only the first call for a session adds its bytes.
  if (session.bytes_counted->exchange(true)) return;
  state_.add_closed_bytes(session.bytes_sent->load(), session.bytes_received->load());
}

ByteTotals ChannelSessionMap::byte_totals() const {
  ByteTotals totals;
  std::unordered_set<const std::atomic<std::uint64_t>*> seen;
  for (const auto& [key, session] : entries_) {
    // The counter's address identifies the instance: one filed under two keys with 100 bytes sent,
    // plus 40 closed, gives 140, not 240. A session already counted but still in the map is
    // skipped, as the closed totals hold its bytes.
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
