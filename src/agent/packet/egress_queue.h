#pragma once
// The egress queue of an edge session: captured packets, each keyed and framed with its
// 4-byte big-endian length, from the capture thread to the egress dispatcher. The
// capture thread only offers (a full queue drops the packet) and closes the queue when
// it ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "agent/packet/session_key.h"

namespace bm::agent {

inline constexpr std::size_t kEgressQueueCapacity = 128;

struct EgressFrame {
  SessionKey key;
  std::vector<std::uint8_t> frame;  // length prefix and the IPv4 packet
};

using EgressQueue = asio::experimental::concurrent_channel<void(asio::error_code, EgressFrame)>;

inline std::shared_ptr<EgressQueue> make_egress_queue(const asio::any_io_executor& executor) {
  return std::make_shared<EgressQueue>(executor, kEgressQueueCapacity);
}

}  // namespace bm::agent
