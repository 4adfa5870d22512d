/*
 * Gives the session key its debug text and its hash. The hash must take in no field that equality
 * ignores, or equal keys could land in different buckets.
 */
#include "agent/packet/session_key.h"

#include <type_traits>

#include <fmt/format.h>

#include "agent/model/debug_text.h"

namespace bm::agent {

std::string to_string(const SessionKey& key) {
  return fmt::format(
      "SessionKey {{ protocol: {}, icmp_is_initiator: {}, my_ip: {}, my_port: {}, peer_ip: {}, "
      "peer_port: {}, udp_port: {} }}",
      debug_value(key.protocol), key.icmp_is_initiator, debug_value(key.my_ip), debug_value(key.my_port),
      debug_value(key.peer_ip), debug_value(key.peer_port), debug_value(key.udp_port));
}

}  // namespace bm::agent

// Covers all seven fields; an absent value hashes apart from every present one.
std::size_t std::hash<bm::agent::SessionKey>::operator()(const bm::agent::SessionKey& key) const noexcept {
  std::size_t h = 0;
  // Each step depends on the value so far, so field order counts and swapping the two addresses
  // normally changes the hash.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  auto opt = [&mix](const auto& value) {
    // The presence flag goes in first: an absent port mixes just 0, while port 0 mixes 1 and then
    // its own hash.
    mix(value.has_value());
    if (value) mix(std::hash<std::remove_cvref_t<decltype(*value)>>{}(*value));
  };
  opt(key.protocol);
  mix(key.icmp_is_initiator);
  opt(key.my_ip);
  opt(key.my_port);
  opt(key.peer_ip);
  opt(key.peer_port);
  opt(key.udp_port);
  return h;
}
