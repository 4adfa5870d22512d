#pragma once
// The channel sessions map: SessionKey -> ChannelSession behind one async mutex,
// created at start-up and kept for the life of the process. Every operation below is
// made on the locked map; holders copy what they need and release the lock before they
// wait for the network.
//
// Every path that takes a session out of the map for good (removal by key or instance,
// clearing, replacement by another instance) ends it and adds its byte counters to the
// totals of removed sessions exactly once, under the map's lock. The status document,
// which reads the totals under the same lock, therefore never sees them shrink or a
// session counted twice.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "agent/base/shared_state.h"
#include "agent/channel/channel_session.h"
#include "agent/packet/session_key.h"
#include "common/async_mutex.h"
#include "common/stop_signal.h"

namespace bm::agent {

struct ByteTotals {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

class ChannelSessionMap {
 public:
  using Entries = std::unordered_map<SessionKey, ChannelSession>;

  explicit ChannelSessionMap(SharedState state) : state_(std::move(state)) {}

  std::optional<ChannelSession> find(const SessionKey& key) const;
  // The first session, in the map's iteration order, whose instance id equals instance_uuid.
  std::optional<ChannelSession> find_by_instance(std::string_view instance_uuid) const;
  // The same, with the key it is filed under.
  std::optional<std::pair<SessionKey, ChannelSession>> find_entry_by_instance(std::string_view instance_uuid) const;

  // Adds or replaces. A replaced session of another instance is not stopped (its tasks
  // end by their own rules) but its bytes move to the totals of removed sessions.
  void insert(const SessionKey& key, ChannelSession session);
  // Takes the entry out without ending it: the first half of a re-key.
  std::optional<ChannelSession> take(const SessionKey& key);

  // Removes and ends the session under key; none when another task removed it first.
  std::optional<ChannelSession> remove(const SessionKey& key);
  // Removes and ends every session whose instance id equals instance_uuid; sessions
  // without an instance id are kept. Returns how many entries were removed.
  std::size_t remove_by_instance(std::string_view instance_uuid);
  // Ends every session and empties the map. Returns how many entries there were.
  std::size_t clear();
  // Ends a session held as a copy (it may or may not still be in the map) and counts
  // its bytes unless some path already did.
  void retire(const ChannelSession& session);

  // Stopped by the next removal of a session, by whatever path (a re-key's take is not
  // one). Taken under the map's lock before looking at the entries, so that a removal
  // made after the look is never missed by a task that then waits for it.
  StopSignal next_removal(const asio::any_io_executor& executor);

  std::size_t size() const { return entries_.size(); }
  const Entries& entries() const { return entries_; }
  // Bytes of the sessions in the map (each live instance once) plus those of removed ones.
  ByteTotals byte_totals() const;

 private:
  // Instance id -> the keys of its entries. Set-up steps look sessions up by instance
  // several times per new flow; a walk over every entry would grow with the number of
  // live sessions (hundreds during a burst).
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using InstanceKeys = std::unordered_map<std::string, std::vector<SessionKey>, TextHash, std::equal_to<>>;

  void count_bytes(const ChannelSession& session);
  void announce_removal();
  void index_entry(const SessionKey& key, const ChannelSession& session);
  void unindex_entry(const SessionKey& key, const ChannelSession& session);

  Entries entries_;
  InstanceKeys instance_keys_;
  SharedState state_;
  std::optional<StopSignal> next_removal_;
};

using ChannelSessions = std::shared_ptr<AsyncGuarded<ChannelSessionMap>>;

// The map for the process; removed sessions' bytes go to state's totals.
ChannelSessions make_channel_sessions(const asio::any_io_executor& executor, SharedState state);

}  // namespace bm::agent
