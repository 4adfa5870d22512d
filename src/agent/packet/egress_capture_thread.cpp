#include "agent/packet/egress_capture_thread.h"

#include <array>
#include <span>
#include <vector>

#include "agent/base/agent_log.h"
#include "agent/packet/ipv4_packet.h"
#include "agent/packet/packet_key.h"

namespace bm::agent {

namespace {

constexpr std::size_t kFramePrefix = 4;
constexpr std::size_t kCaptureCapacity = 65536;
constexpr std::uint16_t kDnsPort = 53;

bool is_dns_query(std::span<const std::uint8_t> packet) {
  const std::size_t udp = std::max(ipv4_header_length(packet), kIpv4MinimumHeader);
  return packet[9] == kProtocolUdp && packet.size() >= udp + 4 && load_be16(packet, udp + 2) == kDnsPort;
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

void capture_loop(EgressCaptureInputs& inputs) {
  std::vector<std::uint8_t> buffer(kFramePrefix + kCaptureCapacity, 0);
  const std::span<std::uint8_t> capture(buffer.data() + kFramePrefix, kCaptureCapacity);
  std::uint64_t dropped = 0;
  while (!inputs.stop->load()) {
    CaptureResult read = read_captured_packet(inputs.context, capture);
    if (read.status == CaptureStatus::Interrupted) continue;
    if (read.status == CaptureStatus::Failed) {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Egress capture thread: capture returned 0, exiting");
      return;
    }
    const std::size_t n = read.length;
    const std::span<const std::uint8_t> packet = capture.first(n);
    AGENT_LOG(PacketHandler, Debug, kDirNone, "EGRESS HANDLING: captured packet, len={}, first_byte=0x{:02x}", n,
              packet[0]);
    if (!is_ipv4(packet)) {
      AGENT_LOG(PacketHandler, Debug, kDirNone, "EGRESS HANDLING: not an IPv4 packet");
      continue;
    }
    if (n < kIpv4MinimumHeader) {
      AGENT_LOG(PacketHandler, Warn, kDirNone, "EGRESS HANDLING: Unknown transport layer protocol, dropping...");
      continue;
    }
    if (is_dns_query(packet)) {
      inputs.dns.answer(packet);
      continue;
    }
    if (!forwarded_protocol(packet[9])) continue;

    SessionKey key = egress_session_key(packet);
    const std::uint32_t length = static_cast<std::uint32_t>(n);
    buffer[0] = static_cast<std::uint8_t>(length >> 24);
    buffer[1] = static_cast<std::uint8_t>(length >> 16);
    buffer[2] = static_cast<std::uint8_t>(length >> 8);
    buffer[3] = static_cast<std::uint8_t>(length);
    const auto frame_end = buffer.begin() + static_cast<std::ptrdiff_t>(kFramePrefix + n);
    EgressFrame frame{std::move(key), std::vector<std::uint8_t>(buffer.begin(), frame_end)};
    if (inputs.egress->try_send(asio::error_code{}, std::move(frame))) continue;
    if (!inputs.egress->is_open()) {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Egress dispatcher channel closed, exiting capture thread");
      return;
    }
    ++dropped;
    if (dropped == 1 || dropped % 100 == 0) {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Egress dispatch channel full at {} packets, tail-dropped {} so far",
                kEgressQueueCapacity, dropped);
    }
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

EgressCaptureThread::EgressCaptureThread(EgressCaptureInputs inputs)
    : stop_(inputs.stop), device_(inputs.context.device), thread_(run_egress_capture, std::move(inputs)) {}

EgressCaptureThread::~EgressCaptureThread() {
  if (thread_.joinable()) {
    request_stop();
    thread_.join();
  }
}

void EgressCaptureThread::request_stop() {
  stop_->store(true);
  if (device_) device_->interrupt();
}

void EgressCaptureThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace bm::agent
