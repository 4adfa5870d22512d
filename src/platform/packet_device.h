#pragma once
// The packet device on the loopback interface: it reads the packets that local programs
// send to the target networks and writes packets back into the interface. Each operating
// system has its own device (linux/, macos/); the rule for which packets are taken is
// shared.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/ipv4.h"
#include "platform/command_runner.h"

namespace bm::platform {

// A target network as configured: host bits of the network are kept.
struct Ipv4Range {
  Ipv4Address network;
  Ipv4Address mask;
  bool operator==(const Ipv4Range&) const = default;
};

// True for an IPv4 packet (at least 20 bytes, version 4) whose destination lies in one
// of the ranges.
bool addressed_to_target(std::span<const std::uint8_t> ip_packet, std::span<const Ipv4Range> ranges);

// Where a device reports while it is prepared: agent log lines and plain console lines.
class PacketDeviceReport {
 public:
  virtual ~PacketDeviceReport() = default;
  virtual void info(std::string_view text) = 0;
  virtual void error(std::string_view text) = 0;
  virtual void console(std::string_view text) = 0;        // standard output
  virtual void console_error(std::string_view text) = 0;  // standard error
};

// One packet to write, in two parts sent back to back: a fragment's own header can go
// with a slice of the original payload without copying it. A whole packet is all head.
struct GatheredPacket {
  std::span<const std::uint8_t> head;
  std::span<const std::uint8_t> body;
};

// How far a write of several packets got: written packets went out, in order; when
// fewer than all did, failure says why the next one was refused.
struct WriteOutcome {
  std::size_t written = 0;
  std::optional<Error> failure;
};

// The most packets one read takes, and the largest packet it keeps whole.
inline constexpr std::size_t kCaptureBatch = 16;
inline constexpr std::size_t kCapturedPacketLimit = 65536;

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Blocks until at least one IPv4 packet addressed to one of the ranges has been
  // captured, then takes every such packet already waiting (up to kCaptureBatch) without
  // waiting again: one wake-up of the reader per burst. Fills packets with views of them
  // (each at most kCapturedPacketLimit bytes), valid until the next read; leaves it empty
  // at once after interrupt(). Fails when the device fails; the message names the call.
  virtual Result<void> read_packets(std::vector<std::span<const std::uint8_t>>& packets,
                                    std::span<const Ipv4Range> ranges) = 0;
  // Writes IPv4 packets (no link-layer header) into the interface, in order, each in one
  // piece, with as few system calls as the system allows: several packets per call where
  // it can, one per packet otherwise. Stops at the first packet refused; the failure
  // message names the call.
  virtual WriteOutcome write_packets(std::span<const GatheredPacket> packets) = 0;
  // Lets the kernel drop other packets early where the system can; read_packets checks anyway.
  virtual void set_capture_ranges(std::span<const Ipv4Range> ranges) = 0;
  // Makes the blocked read, and every later one, return 0 without a packet.
  virtual void interrupt() = 0;
  // Releases the device; a second call does nothing.
  virtual void close() = 0;
};

// "lo" or "lo0": the interface the device is attached to.
std::string_view loopback_interface_name();
// The packet handler's start-up line on this system ("Running packet handler logic for macOS").
std::string_view packet_handler_start_line();

// Opens and prepares the device on the loopback interface; what it does is reported
// through report, and a failure has been reported there already.
Result<std::shared_ptr<PacketDevice>> open_loopback_packet_device(CommandRunner& runner,
                                                                  PacketDeviceReport& report);

}  // namespace bm::platform
