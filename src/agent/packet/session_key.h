#pragma once
// The key of the channel sessions map. Two shapes occur: the packet key (protocol and
// both addresses, ports for TCP and UDP) and the relay-port key (only udp_port), which
// a responder session carries until its first packet.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

namespace bm::agent {

struct SessionKey {
  std::optional<std::uint8_t> protocol;
  bool icmp_is_initiator = false;
  std::optional<asio::ip::address> my_ip;
  std::optional<std::uint16_t> my_port;
  std::optional<asio::ip::address> peer_ip;
  std::optional<std::uint16_t> peer_port;
  std::optional<std::uint16_t> udp_port;

  bool operator==(const SessionKey&) const = default;

  static SessionKey relay_port(std::uint16_t port) {
    SessionKey key;
    key.udp_port = port;
    return key;
  }
};

// "SessionKey { protocol: Some(6), icmp_is_initiator: false, my_ip: Some(1.2.3.4), ... }"
std::string to_string(const SessionKey& key);

}  // namespace bm::agent

template <>
struct std::hash<bm::agent::SessionKey> {
  std::size_t operator()(const bm::agent::SessionKey& key) const noexcept;
};
