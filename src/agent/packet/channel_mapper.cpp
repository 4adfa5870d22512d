/*
 * Replaces the set of channel authorizations as a whole and derives from it two opposite maps
 * between end UUIDs and pseudo addresses. An update fills the authorizations first and then
 * rebuilds both address maps, while a lookup by address resolves it to its end and searches the
 * authorizations for that pair. Each map has its own mutex, and results are handed out as copies,
 * so a caller holds no lock and sees no later change.
 */
#include "agent/packet/channel_mapper.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agent/base/agent_log.h"

namespace bm::agent {

ChannelMapper::ChannelMapper(Ipv4Address base)
    : authorizations_(std::make_shared<decltype(authorizations_)::element_type>()),
      uuid_to_ip_(std::make_shared<decltype(uuid_to_ip_)::element_type>()),
      ip_to_uuid_(std::make_shared<decltype(ip_to_uuid_)::element_type>()),
      base_(base) {}

ChannelMapper ChannelMapper::with_base_address(Ipv4Address base) { return ChannelMapper(base); }

// An empty list clears all three maps. When a channel UUID comes twice, the later entry replaces
// the earlier one.
void ChannelMapper::update_authorizations(std::vector<ChannelAuthorization> authorizations) {
  {
    std::lock_guard lock(authorizations_->mutex);
    authorizations_->value.clear();
    for (auto& a : authorizations) {
      // Each field of the debug form is cut on its own, so the line shows them all.
      console_line(fmt::format("Updating Channel Authorization: {}", to_debug_string(a)));
      // Copied out first, because the entry that holds it is moved in the same call.
      std::string key = a.channel_uuid;
      authorizations_->value.insert_or_assign(std::move(key), std::move(a));
    }
  }
  // Called after the block has let go of the lock, which this takes again; std::mutex cannot be
  // locked twice by one thread.
  recompose_pseudo_ip_address_to_end_uuid_map();
}

void ChannelMapper::recompose_pseudo_ip_address_to_end_uuid_map() {
  std::lock_guard lock_authorizations(authorizations_->mutex);
  std::lock_guard lock_uuid_to_ip(uuid_to_ip_->mutex);
  std::lock_guard lock_ip_to_uuid(ip_to_uuid_->mutex);
  uuid_to_ip_->value.clear();
  ip_to_uuid_->value.clear();
  // std::set<std::string> orders by byte value, as the numbering requires.
  std::set<std::string> ends;
  for (const auto& [uuid, a] : authorizations_->value) {
    ends.insert(a.initiator_end_uuid);
    ends.insert(a.responder_end_uuid);
  }
  std::uint32_t index = 0;
  for (const auto& end : ends) {
    // Numbers follow the sort order, so they shift when the set changes: ends a and c get base + 1
    // and base + 2, and once b joins, it takes base + 2 and c moves to base + 3.
    Ipv4Address address = Ipv4Address::from_uint32(base_.to_uint32() + 1 + index++);
    console_line(format_shown("Mapping End UUID {} to Pseudo IP Address {}", end, address.to_string()));
    uuid_to_ip_->value.emplace(end, address);
    ip_to_uuid_->value.emplace(address, end);
  }
}

std::vector<ChannelAuthorization> ChannelMapper::get_all_authorizations() const {
  std::lock_guard lock(authorizations_->mutex);
  std::vector<ChannelAuthorization> out;
  out.reserve(authorizations_->value.size());
  for (const auto& [uuid, a] : authorizations_->value) out.push_back(a);
  return out;
}

std::optional<ChannelAuthorization> ChannelMapper::get_channel_authorization(
    const std::string& my_end_uuid, Ipv4Address destination, std::uint8_t protocol,
    std::optional<std::uint16_t> port) const {
  console_line(format_shown("Getting Channel Authorization for my={}, IP: {}, Protocol: {}, Port: {}",
                           my_end_uuid, destination.to_string(), protocol,
                           port ? fmt::format("Some({})", *port) : std::string("None")));
  std::string peer;
  {
    // Released before the authorizations are locked: holding both here would reverse the order the
    // rebuild uses and could deadlock with it.
    std::lock_guard lock(ip_to_uuid_->mutex);
    auto it = ip_to_uuid_->value.find(destination);
    if (it == ip_to_uuid_->value.end() || it->second.empty()) return std::nullopt;
    peer = it->second;
  }
  console_line(format_shown("Resolved Destination End UUID: {}", peer));
  std::lock_guard lock(authorizations_->mutex);
  for (const auto& [uuid, a] : authorizations_->value) {
    // No port is not a wildcard: it fails against an authorization that names one. Ends in swapped
    // roles do not match either.
    if (a.initiator_end_uuid == my_end_uuid && a.responder_end_uuid == peer && a.protocol == protocol &&
        a.destination_port == port)
      return a;
  }
  return std::nullopt;
}

std::optional<ChannelAuthorization> ChannelMapper::get_channel_authorization_by_uuid(
    const std::string& channel_uuid) const {
  std::lock_guard lock(authorizations_->mutex);
  auto it = authorizations_->value.find(channel_uuid);
  if (it == authorizations_->value.end()) return std::nullopt;
  return it->second;
}

std::optional<Ipv4Address> ChannelMapper::get_pseudo_ip_address_from_end_uuid(const std::string& end_uuid) const {
  std::lock_guard lock_authorizations(authorizations_->mutex);
  std::lock_guard lock_uuid_to_ip(uuid_to_ip_->mutex);
  auto it = uuid_to_ip_->value.find(end_uuid);
  if (it == uuid_to_ip_->value.end()) return std::nullopt;
  return it->second;
}

std::unordered_map<std::string, Ipv4Address> ChannelMapper::get_uuid_and_pseudo_ip_address_maps() const {
  std::lock_guard lock(uuid_to_ip_->mutex);
  return uuid_to_ip_->value;
}

}  // namespace bm::agent
