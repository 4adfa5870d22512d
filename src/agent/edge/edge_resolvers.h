#pragma once
// Name resolution for the two client endpoints of an edge session. The WebTransport
// client hands over "host:port"; the edge resolver maps an edge UUID to the address the
// Authorization Manager listed for it, the local resolver maps any name to 127.0.0.1.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "agent/model/edge_info.h"
#include "quic/endpoint.h"

namespace bm::agent {

// The host part (before the last colon, or everything) and the port after it; a missing
// colon gives `when_missing`, a port that does not read gives `when_unreadable`.
struct HostAndPort {
  std::string host;
  std::uint16_t port;
};
HostAndPort split_host_and_port(std::string_view text, std::uint16_t when_missing, std::uint16_t when_unreadable);

class EdgeNameResolver {
 public:
  explicit EdgeNameResolver(std::vector<EdgeInfo> edge_info) : edge_info_(std::move(edge_info)) {}
  asio::awaitable<std::optional<asio::ip::udp::endpoint>> resolve(std::string text) const;

 private:
  std::vector<EdgeInfo> edge_info_;
};

class AlwaysLocalResolver {
 public:
  std::optional<asio::ip::udp::endpoint> resolve(std::string_view text) const;
};

// The resolvers in the form the QUIC client endpoint takes.
quic::Resolver as_quic_resolver(EdgeNameResolver resolver);
quic::Resolver as_quic_resolver(AlwaysLocalResolver resolver);

}  // namespace bm::agent
