/*
 * Moves composed reply packets from the queue into ingress injection, one at a time and in the
 * order received. The loop ends at the first receive that reports an error, which is how closing
 * the queue stops the task.
 */
#include "agent/dns/dns_inject_task.h"

#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/base/agent_log.h"
#include "agent/packet/packet_injection.h"

namespace bm::agent {

asio::awaitable<void> run_dns_inject_task(PacketHandlerContext context, std::shared_ptr<DnsInjectQueue> queue) {
  AGENT_LOG(PacketHandler, Info, kDirNone, "DNS inject task started");
  for (;;) {
    auto [error, reply] = co_await queue->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) break;
    // Taken before the move, because reply must not be relied on afterwards and the log line still
    // needs the size.
    const std::size_t size = reply.size();
    inject_ingress_packet(context, std::move(reply), size);
    AGENT_LOG(PacketHandler, Debug, kDirNone,
              "EGRESS HANDLING: Injected DNS response packet as ingress packet, size = {}", size);
  }
  AGENT_LOG(PacketHandler, Info, kDirNone, "DNS inject task exiting");
}

}  // namespace bm::agent
