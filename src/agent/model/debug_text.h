#pragma once
// The debug form of the channel types' fields, as diagnostic log lines show them:
// an absent value is None, a present one Some(value); texts are quoted.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "agent/model/channel_authorization.h"
#include "common/ipv4.h"

namespace bm::agent {

inline std::string debug_value(const asio::ip::address& address) { return address.to_string(); }
inline std::string debug_value(const std::string& text) { return debug_quote(text); }
inline std::string debug_value(const Ipv4Address& address) {
  const auto& o = address.octets;
  return fmt::format("[{}, {}, {}, {}]", o[0], o[1], o[2], o[3]);
}
// Seconds and nanoseconds since the Unix epoch.
inline std::string debug_value(std::chrono::system_clock::time_point time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return fmt::format("Time {{ secs: {}, nanos: {} }}", ns / 1'000'000'000, ns % 1'000'000'000);
}
template <class T>
  requires std::is_integral_v<T>
std::string debug_value(T number) {
  if constexpr (std::is_same_v<T, bool>) {
    return number ? "true" : "false";
  } else {
    return fmt::format("{}", static_cast<std::uint64_t>(number));
  }
}

template <class T>
std::string debug_value(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", debug_value(*value)) : std::string("None");
}

}  // namespace bm::agent
