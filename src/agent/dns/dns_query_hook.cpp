#include "agent/dns/dns_query_hook.h"

#include <vector>

#include "agent/base/agent_log.h"

namespace bm::agent {

namespace {

void answer_dns_query(std::span<const std::uint8_t> packet, const DnsServer& dns, DnsInjectQueue& queue) {
  std::vector<std::uint8_t> query(packet.begin(), packet.end());
  AGENT_LOG(PacketHandler, Info, kDirNone, "EGRESS HANDLING: DNS Query packet detected, processing DNS query...");
  auto reply = dns.handle_query(query);
  if (!reply) return;
  if (queue.try_send(asio::error_code{}, std::move(*reply))) return;
  if (queue.is_open()) {
    AGENT_LOG(PacketHandler, Warn, kDirNone,
              "EGRESS HANDLING: DNS inject queue full, dropping DNS response (client will retry)");
  } else {
    AGENT_LOG(PacketHandler, Warn, kDirNone, "EGRESS HANDLING: DNS inject task gone, dropping DNS response");
  }
}

}  // namespace

DnsQueryHook make_dns_query_hook(DnsServer dns, std::shared_ptr<DnsInjectQueue> queue) {
  return DnsQueryHook{
      .answer = [dns, queue](std::span<const std::uint8_t> packet) { answer_dns_query(packet, dns, *queue); },
      .close = [queue] { queue->close(); },
  };
}

}  // namespace bm::agent
