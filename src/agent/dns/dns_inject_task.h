#pragma once
// The DNS inject task of an edge session: writes the replies that the capture thread
// composed into the loopback interface, until the capture thread closes the queue.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "agent/packet/packet_handler.h"

namespace bm::agent {

inline constexpr std::size_t kDnsInjectQueueCapacity = 256;

using DnsInjectQueue = asio::experimental::concurrent_channel<void(asio::error_code, std::vector<std::uint8_t>)>;

inline std::shared_ptr<DnsInjectQueue> make_dns_inject_queue(const asio::any_io_executor& executor) {
  return std::make_shared<DnsInjectQueue>(executor, kDnsInjectQueueCapacity);
}

asio::awaitable<void> run_dns_inject_task(PacketHandlerContext context, std::shared_ptr<DnsInjectQueue> queue);

}  // namespace bm::agent
