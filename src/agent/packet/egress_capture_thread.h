#pragma once
// The egress capture thread of an edge session: reads the packets that local programs
// send to the target networks, answers DNS queries through the DNS table, and offers
// every TCP, UDP and ICMP packet, keyed, to the egress queue: all packets of one read
// in one offer. It never waits on a queue: a full queue costs packets, not capture
// latency.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "agent/packet/egress_queue.h"
#include "agent/packet/packet_handler.h"

namespace bm::agent {

// Where captured DNS queries go: answer gets each UDP or TCP packet to port 53 (a whole
// IPv4 packet) on the capture thread, must not wait, and says whether it took the packet
// (a TCP packet to an end's address is a channel's, not a query); close is called once
// when the thread ends.
struct DnsQueryHook {
  std::function<bool(std::span<const std::uint8_t> query)> answer;
  std::function<void()> close;
};

struct EgressCaptureInputs {
  PacketHandlerContext context;  // the thread's own copy
  std::shared_ptr<std::atomic<bool>> stop;
  DnsQueryHook dns;
  std::shared_ptr<EgressQueue> egress;
};

// The capture path's step for one captured packet: its frame, keyed; none when the
// packet stays here (not IPv4, too short, a DNS query the hook took, another protocol),
// each case logged as it goes.
std::optional<EgressFrame> egress_frame_for(const DnsQueryHook& dns, std::span<const std::uint8_t> packet);

// The thread body. Returns when the stop flag is seen, the device fails or the egress
// queue is closed; closes the egress queue and the DNS hook on the way out so their
// readers end.
void run_egress_capture(EgressCaptureInputs inputs);

class EgressCaptureThread {
 public:
  explicit EgressCaptureThread(EgressCaptureInputs inputs);
  ~EgressCaptureThread();
  EgressCaptureThread(const EgressCaptureThread&) = delete;
  EgressCaptureThread& operator=(const EgressCaptureThread&) = delete;

  // Sets the stop flag and interrupts a blocked read, so the thread ends without
  // waiting for another packet.
  void request_stop();
  void join();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<platform::PacketDevice> device_;
  std::thread thread_;
};

}  // namespace bm::agent
