/*
 * Supplies the address lookups for the QUIC client endpoints. Both resolvers split "host:port"
 * with the same helper; the edge resolver then searches its list and may ask DNS, while the local
 * one answers at once with the loopback address. The adapters at the end wrap either into a
 * callable that returns an awaitable, and an empty result stands for a failed lookup.
 */
#include "agent/edge/edge_resolvers.h"

#include <charconv>
#include <memory>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/base/agent_log.h"
#include "common/ipv4.h"

namespace bm::agent {

HostAndPort split_host_and_port(std::string_view text, std::uint16_t when_missing, std::uint16_t when_unreadable) {
  // The last colon splits, so "a:b:9" gives host "a:b" and port 9.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), when_missing};
  std::string_view port_text = text.substr(colon + 1);
  // from_chars accepts no plus sign, so a single leading one is removed: "+443" reads as 443,
  // "++443" does not read.
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // All three checks are needed: they catch "edge:" (no digits), "edge:70000" (beyond 16 bits) and
  // "edge:12x" (text left over).
  bool readable = !port_text.empty() && ec == std::errc() && end == port_text.data() + port_text.size();
  return {std::string(text.substr(0, colon)), readable ? port : when_unreadable};
}

asio::awaitable<std::optional<asio::ip::udp::endpoint>> EdgeNameResolver::resolve(std::string text) const {
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "EdgeNameResolver: Resolving host {}", text);
  // The two defaults differ: "id" gives port 443, "id:x" gives 4433.
  HostAndPort target = split_host_and_port(text, 443, 4433);
  // Points into the resolver's own list and is used again after the DNS wait, so the resolver must
  // live until this coroutine ends.
  const EdgeInfo* edge = nullptr;
  for (const auto& candidate : edge_info_) {
    if (candidate.uuid == target.host) {
      edge = &candidate;
      break;
    }
  }
  if (edge == nullptr) co_return std::nullopt;
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "EdgeNameResolver: Resolved Edge {} to {}:{}", edge->uuid,
            edge->edge_address_or_hostname, edge->edge_port);
  // The port of the URL wins over the listed edge_port.
  if (auto v4 = Ipv4Address::parse(edge->edge_address_or_hostname)) {
    co_return asio::ip::udp::endpoint(asio::ip::address_v4(v4->to_uint32()), target.port);
  }
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  asio::error_code error;
  // redirect_error puts a failed lookup into the error code instead of throwing, so it can be
  // logged and returned as an empty result.
  auto results = co_await resolver.async_resolve(edge->edge_address_or_hostname, std::to_string(target.port),
                                                 asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "EdgeNameResolver: DNS lookup failed for Edge {} ({}): {}", edge->uuid,
              edge->edge_address_or_hostname, error.message());
    co_return std::nullopt;
  }
  std::optional<asio::ip::udp::endpoint> chosen;
  // Takes the first IPv4 address, else the first address of all. For v6a, v6b, v4c the choice is
  // v6a, stays v6a, then becomes v4c and the loop stops; without v4c it remains v6a.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
    if (!chosen) chosen = entry.endpoint();
  }
  if (!chosen) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "EdgeNameResolver: DNS returned no addresses for Edge {} ({})",
              edge->uuid, edge->edge_address_or_hostname);
    co_return std::nullopt;
  }
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "EdgeNameResolver: DNS resolved {} -> {}", edge->edge_address_or_hostname,
            fmt::format("{}:{}", chosen->address().to_string(), chosen->port()));
  co_return chosen;
}

std::optional<asio::ip::udp::endpoint> AlwaysLocalResolver::resolve(std::string_view text) const {
  AGENT_LOG(PseudoWebTransport, Debug, kDirInitiator, "AlwaysLocalResolver: Resolving host {}", text);
  HostAndPort target = split_host_and_port(text, 443, 443);
  return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), target.port);
}

namespace {

// The coroutine owns the resolver, so it never outlives what it reads.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> resolve_owned(std::shared_ptr<const EdgeNameResolver> resolver,
                                                                      std::string host_port) {
  co_return co_await resolver->resolve(std::move(host_port));
}

// Takes the address by value, since an awaitable's body starts when it is awaited, after the
// caller's temporary is gone.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> ready_address(std::optional<asio::ip::udp::endpoint> address) {
  co_return address;
}

}  // namespace

quic::Resolver as_quic_resolver(EdgeNameResolver resolver) {
  auto shared = std::make_shared<const EdgeNameResolver>(std::move(resolver));
  // Each lookup gets its own share of the resolver, so it can finish even if the callable is
  // destroyed meanwhile.
  return [shared](std::string host_port) { return resolve_owned(shared, std::move(host_port)); };
}

quic::Resolver as_quic_resolver(AlwaysLocalResolver resolver) {
  // The lookup is done during the call itself, while host_port still exists; the awaitable just
  // carries the finished result.
  return [resolver](std::string host_port) { return ready_address(resolver.resolve(host_port)); };
}

}  // namespace bm::agent
