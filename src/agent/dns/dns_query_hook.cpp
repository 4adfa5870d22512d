/*
 * Turns a captured DNS packet into a reply and offers it to the inject queue without waiting. TCP
 * segments are refused with a reset, other packets are answered from the host table, and a reply
 * that cannot be queued is logged and dropped. The hook's two closures share one queue, so closing
 * the hook ends the sending too.
 */
#include "agent/dns/dns_query_hook.h"

#include <vector>

#include "agent/base/agent_log.h"
#include "agent/packet/ipv4_packet.h"

namespace bm::agent {

namespace {

bool answer_dns_query(std::span<const std::uint8_t> packet, const DnsServer& dns, DnsInjectQueue& queue) {
  std::optional<std::vector<std::uint8_t>> reply;
  if (packet[9] == kProtocolTcp) {
    // False hands the packet back unanswered: TCP to an end's own address is not refused.
    if (dns.is_addressed_to_an_end(packet)) return false;
    reply = DnsServer::refuse_tcp(packet);
  } else {
    AGENT_LOG(PacketHandler, Info, kDirNone, "EGRESS HANDLING: DNS Query packet detected, processing DNS query...");
    reply = dns.handle_query(packet);
  }
  // A malformed query has no reply but still counts as handled, as does a dropped reply.
  if (!reply) return true;
  if (queue.try_send(asio::error_code{}, std::move(*reply))) return true;
  if (queue.is_open()) {
    AGENT_LOG(PacketHandler, Warn, kDirNone,
              "EGRESS HANDLING: DNS inject queue full, dropping DNS response (client will retry)");
  } else {
    AGENT_LOG(PacketHandler, Warn, kDirNone, "EGRESS HANDLING: DNS inject task gone, dropping DNS response");
  }
  return true;
}

}  // namespace

DnsQueryHook make_dns_query_hook(DnsServer dns, std::shared_ptr<DnsInjectQueue> queue) {
  return DnsQueryHook{
      .answer = [dns, queue](std::span<const std::uint8_t> packet) { return answer_dns_query(packet, dns, *queue); },
      .close = [queue] { queue->close(); },
  };
}

}  // namespace bm::agent
