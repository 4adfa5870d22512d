#pragma once
// The packet-filter device of one edge-session attempt: opened by the main loop, routes
// added for every target network, read by the capture thread, written by injection,
// closed by the main loop once the capture thread has ended.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/ipv4.h"
#include "platform/command_runner.h"
#include "platform/packet_device.h"

namespace bm::agent {

// Copies share the device (and with it the capture buffer); each copy has its own list
// of target ranges.
struct PacketHandlerContext {
  std::vector<platform::Ipv4Range> target_ranges;
  std::shared_ptr<platform::PacketDevice> device;
  Ipv4Address loopback_address{{127, 0, 0, 1}};

  PacketHandlerContext clone() const { return *this; }
  // Releases the device for every copy; a second call does nothing. Only once the
  // capture thread, the last reader, has ended.
  void close();
};

// Opens the device on the loopback interface. A failure has been logged; the caller ends
// the process.
Result<PacketHandlerContext> initialize_packet_handler(
    platform::CommandRunner& runner = platform::system_command_runner());

// Routes the range to the loopback interface and captures it. A failing route is logged
// and the range is captured all the same. A range that covers a network of this host or
// would replace another route is refused with an ERROR line: neither routed nor
// captured. Routes added are removed when the process ends.
void add_target_ipv4_address_range(PacketHandlerContext& context, const platform::Ipv4Range& range,
                                   platform::CommandRunner& runner = platform::system_command_runner());

enum class CaptureStatus { Packets, Interrupted, Failed };

// Blocks until IPv4 packets to a target range have been captured, and fills packets with
// every one already waiting (views valid until the next read); or until the device is
// interrupted, or fails (the error is printed on standard error).
CaptureStatus read_captured_packets(PacketHandlerContext& context,
                                    std::vector<std::span<const std::uint8_t>>& packets);

}  // namespace bm::agent
