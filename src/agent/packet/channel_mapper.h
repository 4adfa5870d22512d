#pragma once
// The current channel authorizations and the pseudo IPv4 address of every end they
// name: base + 1 + the end UUID's position in the sorted set of all initiator and
// responder UUIDs. Copies share the maps. Locks are always taken in the order
// authorizations, uuid_to_ip, ip_to_uuid.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/model/channel_authorization.h"
#include "common/ipv4.h"

namespace bm::agent {

class ChannelMapper {
 public:
  static ChannelMapper with_base_address(Ipv4Address base);

  void update_authorizations(std::vector<ChannelAuthorization> authorizations);
  std::vector<ChannelAuthorization> get_all_authorizations() const;
  // The first authorization in which my_end_uuid is the initiator, the end at
  // destination is the responder, and protocol and port (as optional values) match.
  std::optional<ChannelAuthorization> get_channel_authorization(const std::string& my_end_uuid,
                                                                Ipv4Address destination,
                                                                std::uint8_t protocol,
                                                                std::optional<std::uint16_t> port) const;
  std::optional<ChannelAuthorization> get_channel_authorization_by_uuid(const std::string& channel_uuid) const;
  std::optional<Ipv4Address> get_pseudo_ip_address_from_end_uuid(const std::string& end_uuid) const;
  std::unordered_map<std::string, Ipv4Address> get_uuid_and_pseudo_ip_address_maps() const;
  ChannelMapper clone() const { return *this; }
  Ipv4Address base() const { return base_; }

 private:
  template <class T>
  struct Guarded {
    mutable std::mutex mutex;
    T value;
  };

  explicit ChannelMapper(Ipv4Address base);
  void recompose_pseudo_ip_address_to_end_uuid_map();

  std::shared_ptr<Guarded<std::unordered_map<std::string, ChannelAuthorization>>> authorizations_;
  std::shared_ptr<Guarded<std::unordered_map<std::string, Ipv4Address>>> uuid_to_ip_;
  std::shared_ptr<Guarded<std::unordered_map<Ipv4Address, std::string>>> ip_to_uuid_;
  Ipv4Address base_;
};

}  // namespace bm::agent
