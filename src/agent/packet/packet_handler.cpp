/*
 * Ties the platform's packet device to the agent's log, console and route bookkeeping. Opening
 * yields a context that owns the device through a shared pointer; adding a range and reading both
 * use that device directly, so they belong after a successful open and before close. The context's
 * range list drives both the capture filter and each read.
 */
#include "agent/packet/packet_handler.h"

#include "agent/base/agent_log.h"
#include "agent/packet/added_routes.h"
#include "platform/target_routes.h"

namespace bm::agent {

namespace {

// The device's own lines go to the agent log under PACKET HANDLER.
class AgentPacketDeviceReport final : public platform::PacketDeviceReport {
 public:
  // The text is passed as an argument to "{}", so braces inside it are printed and not taken as
  // placeholders.
  void info(std::string_view text) override { AGENT_LOG(PacketHandler, Info, kDirNone, "{}", text); }
  void error(std::string_view text) override { AGENT_LOG(PacketHandler, Error, kDirNone, "{}", text); }
  void console(std::string_view text) override { console_line(text); }
  void console_error(std::string_view text) override { console_error_line(text); }
};

}  // namespace

// Other copies still point to the same, now closed, device object; only this copy's pointer
// becomes null.
void PacketHandlerContext::close() {
  if (device) device->close();
  device.reset();
}

Result<PacketHandlerContext> initialize_packet_handler(platform::CommandRunner& runner) {
  AGENT_LOG(PacketHandler, Info, kDirNone, "{}", platform::packet_handler_start_line());
  AgentPacketDeviceReport report;
  auto device = platform::open_loopback_packet_device(runner, report);
  if (!device) {
    AGENT_LOG(PacketHandler, Error, kDirNone, "Failed to prepare BPF on interface: {}",
              platform::loopback_interface_name());
    return std::unexpected(device.error());
  }
  PacketHandlerContext context;
  context.device = std::move(*device);
  return context;
}

void add_target_ipv4_address_range(PacketHandlerContext& context, const platform::Ipv4Range& range,
                                   platform::CommandRunner& runner) {
  // Routing a host network or another route's destination to the loopback interface
  // would cut the agent off from its edge and Authorization Manager.
  if (auto conflict = platform::target_route_conflict(runner, range)) {
    AGENT_LOG(PacketHandler, Error, kDirNone, "Target network {} refused: it would take over {}",
              platform::route_destination(range), *conflict);
    return;
  }
  AgentPacketDeviceReport report;
  // Only a route that was really added is remembered, so the removal at process end does not touch
  // one this call failed to create.
  if (platform::add_target_route(runner, range, report)) remember_added_route(runner, range);
  context.target_ranges.push_back(range);
  // The device is given the complete list, earlier ranges included, not just the new one.
  context.device->set_capture_ranges(context.target_ranges);
}

CaptureStatus read_captured_packets(PacketHandlerContext& context,
                                    std::vector<std::span<const std::uint8_t>>& packets) {
  Result<void> read = context.device->read_packets(packets, context.target_ranges);
  if (!read) {
    console_error_line(read.error().message);
    return CaptureStatus::Failed;
  }
  // Failure was ruled out above, so a read that returns no packets can only mean an interruption.
  return packets.empty() ? CaptureStatus::Interrupted : CaptureStatus::Packets;
}

}  // namespace bm::agent
