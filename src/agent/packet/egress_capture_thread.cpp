/*
 * Turns captured packets into keyed, length-prefixed frames on a thread of its own until a stop, a
 * failed read or a closed egress queue ends it. Each packet is either kept here or copied once
 * into a pooled buffer, and the frames of one read are offered together. The owner reaches the
 * thread only through a shared stop flag and the device's interrupt.
 */
#include "agent/packet/egress_capture_thread.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "agent/base/agent_log.h"
#include "agent/packet/frame_buffer_pool.h"
#include "agent/packet/ipv4_packet.h"
#include "agent/packet/packet_key.h"
#include "common/line_pacing.h"

namespace bm::agent {

namespace {

constexpr std::size_t kFramePrefix = 4;
constexpr std::uint16_t kDnsPort = 53;

// Only a datagram's first fragment carries its ports: in a later one, the bytes there
// are payload, and that fragment goes on with its flow like any other packet.
bool is_to_dns_port(std::span<const std::uint8_t> packet) {
  // A header length field below the minimum counts as 20 bytes, which the caller has checked are
  // there. With 20, the destination port is bytes 22 and 23, so at least 24 bytes are needed.
  const std::size_t transport = std::max(ipv4_header_length(packet), kIpv4MinimumHeader);
  return (packet[9] == kProtocolUdp || packet[9] == kProtocolTcp) && ipv4_fragment_offset(packet) == 0 &&
         packet.size() >= transport + 4 && load_be16(packet, transport + 2) == kDnsPort;
}

bool forwarded_protocol(std::uint8_t protocol) {
  switch (protocol) {
    case kProtocolTcp:
      AGENT_LOG(PacketHandler, Debug, kDirNone, "EGRESS HANDLING: a TCP packet");
      return true;
    case kProtocolUdp:
      AGENT_LOG(PacketHandler, Debug, kDirNone, "EGRESS HANDLING: a UDP packet");
      return true;
    case kProtocolIcmp:
      AGENT_LOG(PacketHandler, Debug, kDirNone, "EGRESS HANDLING: an ICMP packet");
      return true;
    default:
      AGENT_LOG(PacketHandler, Warn, kDirNone, "EGRESS HANDLING: Unknown transport layer protocol, dropping...");
      return false;
  }
}

}  // namespace

std::optional<EgressFrame> egress_frame_for(const DnsQueryHook& dns, std::span<const std::uint8_t> packet) {
  const std::size_t n = packet.size();
  AGENT_LOG(PacketHandler, Debug, kDirNone, "EGRESS HANDLING: captured packet, len={}, first_byte=0x{:02x}", n,
            packet[0]);
  if (!is_ipv4(packet)) {
    AGENT_LOG(PacketHandler, Debug, kDirNone, "EGRESS HANDLING: not an IPv4 packet");
    return std::nullopt;
  }
  if (n < kIpv4MinimumHeader) {
    AGENT_LOG(PacketHandler, Warn, kDirNone, "EGRESS HANDLING: Unknown transport layer protocol, dropping...");
    return std::nullopt;
  }
  // Asked before the protocol check, so a port 53 packet the hook declines goes on as ordinary
  // traffic.
  if (is_to_dns_port(packet) && dns.answer(packet)) return std::nullopt;
  if (!forwarded_protocol(packet[9])) return std::nullopt;
  // The one copy of the packet: into its frame, which is moved from here on.
  const std::uint32_t length = static_cast<std::uint32_t>(n);
  std::vector<std::uint8_t> frame = captured_frame_buffers().take(kFramePrefix + n);
  // The prefix counts the packet alone: 1500 bytes give 00 00 05 DC and a frame of 1504, which the
  // buffer already has room for.
  frame.insert(frame.end(), {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  frame.insert(frame.end(), packet.begin(), packet.end());
  return EgressFrame{egress_session_key(packet), std::move(frame)};
}

namespace {

// Offers one capture burst; false when the queue is closed and the thread must end.
bool offer_burst(EgressQueue& egress, std::vector<EgressFrame>& frames, std::uint64_t& dropped,
                 LinePacing& drop_lines) {
  if (frames.empty()) return true;
  const std::size_t offered = frames.size();
  EgressQueue::Offered outcome = egress.offer(frames);
  if (outcome.closed) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Egress dispatcher channel closed, exiting capture thread");
    return false;
  }
  if (outcome.accepted == offered) return true;
  // With 100 frames waiting, a burst of 40 gets 28 in and adds 12 here. The total keeps growing
  // between paced log lines, so a skipped line loses no count.
  dropped += offered - outcome.accepted;
  if (drop_lines.due(LinePacing::Clock::now())) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Egress dispatch channel full at {} packets, tail-dropped {} so far",
              kEgressQueueCapacity, dropped);
  }
  return true;
}

void capture_loop(EgressCaptureInputs& inputs) {
  std::vector<std::span<const std::uint8_t>> packets;
  packets.reserve(platform::kCaptureBatch);
  std::vector<EgressFrame> frames;
  frames.reserve(platform::kCaptureBatch);
  std::uint64_t dropped = 0;
  LinePacing drop_lines;
  while (!inputs.stop->load()) {
    CaptureStatus read = read_captured_packets(inputs.context, packets);
    // Goes back to the stop flag: an interrupt alone does not end the thread.
    if (read == CaptureStatus::Interrupted) continue;
    if (read == CaptureStatus::Failed) {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Egress capture thread: capture returned 0, exiting");
      return;
    }
    for (std::span<const std::uint8_t> packet : packets) {
      if (auto frame = egress_frame_for(inputs.dns, packet)) frames.push_back(std::move(*frame));
    }
    // The offer empties frames even when it drops some, so the next read starts with an empty list
    // that keeps its reserved room.
    if (!offer_burst(*inputs.egress, frames, dropped, drop_lines)) return;
  }
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Egress capture thread: cancelled, exiting");
}

}  // namespace

void run_egress_capture(EgressCaptureInputs inputs) {
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Egress capture thread started");
  capture_loop(inputs);
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Egress capture thread exited");
  // The thread is the only sender of both queues: closing them ends their readers.
  inputs.egress->close();
  inputs.dns.close();
}

// stop_ and device_ are copied before inputs is moved into the thread; this rests on their being
// declared ahead of thread_.
EgressCaptureThread::EgressCaptureThread(EgressCaptureInputs inputs)
    : stop_(inputs.stop), device_(inputs.context.device), thread_(run_egress_capture, std::move(inputs)) {}

EgressCaptureThread::~EgressCaptureThread() {
  // A std::thread destroyed while joinable ends the program, so a thread nobody joined is stopped
  // and joined here.
  if (thread_.joinable()) {
    request_stop();
    thread_.join();
  }
}

void EgressCaptureThread::request_stop() {
  // Set before the interrupt: a read woken first could find the flag clear and block again.
  stop_->store(true);
  if (device_) device_->interrupt();
}

void EgressCaptureThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace bm::agent
