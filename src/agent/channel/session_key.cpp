/*
 * Renders a session key as one line of text and hashes it for unordered containers. Both walk the
 * same seven fields.
 */
#include "agent/channel/session_key.h"

#include <fmt/format.h>

namespace bm::agent {
namespace {

template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, asio::ip::address>) {
    return fmt::format("Some({})", value->to_string());
  } else {
    // Protocol 6 gives "Some(6)", while an empty value has already left as "None".
    return fmt::format("Some({})", static_cast<unsigned>(*value));
  }
}

}  // namespace

std::string to_string(const SessionKey& key) {
  return fmt::format(
      "SessionKey {{ protocol: {}, icmp_is_initiator: {}, my_ip: {}, my_port: {}, peer_ip: {}, "
      "peer_port: {}, udp_port: {} }}",
      optional_text(key.protocol), key.icmp_is_initiator, optional_text(key.my_ip),
      optional_text(key.my_port), optional_text(key.peer_ip), optional_text(key.peer_port),
      optional_text(key.udp_port));
}

}  // namespace bm::agent

std::size_t std::hash<bm::agent::SessionKey>::operator()(const bm::agent::SessionKey& key) const noexcept {
  std::size_t h = 0;
  // The running hash is shifted into each step, so order counts: swapping my_ip and peer_ip
  // normally changes the result.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  auto opt = [&mix](const auto& value) {
    // Mixing presence first keeps an absent port (0 alone) apart from a present port 0 (1, then
    // its hash).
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
