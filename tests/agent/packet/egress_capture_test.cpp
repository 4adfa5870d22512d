/*
 * Runs the egress capture loop over a scripted packet device and checks which packets reach the
 * egress queue, which are answered through the DNS inject queue, and how the loop ends. The
 * fixture owns the device, the stop flag and both queues, and hands them to the loop through
 * inputs(). run_script loads the packets, lets the thread work until its read blocks, empties the
 * queues and then stops it. That order matters because the loop closes both queues on its way out.
 * Tests of an end without a stop request call run_egress_capture directly and must give it a
 * reason to return.
 */
#include "agent/packet/egress_capture_thread.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "agent/dns/dns_query_hook.h"
#include "agent/packet/ipv4_packet.h"
#include "agent/packet/support/fake_packet_device.h"
#include "agent/support/captured_log.h"
#include "support/packet_builder.h"

namespace bm::agent {
namespace {

using namespace test;

const std::string kUuid = "6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b";

// Builds a query of type A and class IN with one question. The header is 12 bytes, and the name
// follows as a single label behind its length, 36 for a uuid. A label holds at most 63 bytes, and
// a dotted name would not be split, so names have to be short and without dots.
Bytes dns_query(const std::string& name, std::uint16_t port = 53) {
  Bytes dns = {0x00, 0x07, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(name.size())};
  dns.insert(dns.end(), name.begin(), name.end());
  dns.insert(dns.end(), {0, 0, 1, 0, 1});
  return ipv4(17, {127, 0, 0, 1}, {172, 21, 255, 254}, udp(50000, port, dns));
}

std::vector<Bytes> drain(DnsInjectQueue& queue) {
  std::vector<Bytes> replies;
  // try_receive calls the handler at once when a reply is waiting and returns false when there is
  // none, so the queue is emptied without running the io_context.
  while (queue.try_receive([&](asio::error_code, Bytes reply) { replies.push_back(std::move(reply)); })) {
  }
  return replies;
}

std::vector<std::string> lines_containing(const CapturedLog& log, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& m : log.messages())
    if (m.find(part) != std::string::npos) found.push_back(m);
  return found;
}

class EgressCapture : public ::testing::Test {
 protected:
  EgressCapture() {
    dns_.add_host_entry(kUuid, asio::ip::make_address("172.21.0.3"));
    context_.device = device_;
    context_.target_ranges = {{Ipv4Address{{172, 21, 0, 0}}, Ipv4Address{{255, 255, 0, 0}}}};
  }

  // The context is cloned at the time of the call. A test that replaces device_ must also set
  // context_.device before it asks for inputs, or the loop reads from the old device.
  EgressCaptureInputs inputs() { return {context_.clone(), stop_, make_dns_query_hook(dns_, dns_queue_), egress_}; }

  // Runs the thread over the packets and takes what reached both queues before it is
  // stopped (closing the DNS inject queue discards what it still holds).
  void run_script(const std::vector<Bytes>& packets) {
    // A new flag for each run, because an earlier run in the same test has already asked its
    // thread to stop.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    for (const auto& p : packets) device_->push(p);
    EgressCaptureThread thread(inputs());
    // The packets were pushed before the thread started, and the loop handles one before it reads
    // the next. A blocked read therefore means that the whole script has been dealt with and the
    // queues hold the full result.
    device_->wait_until_reader_blocks();
    frames_ = egress_->take_waiting();
    replies_ = drain(*dns_queue_);
    thread.request_stop();
    thread.join();
  }

  std::vector<EgressFrame> frames_;
  std::vector<Bytes> replies_;

  // Declared before the queues, which take their executor from it: members are built in this order
  // and destroyed in reverse, so the context outlives them.
  asio::io_context io_;
  std::shared_ptr<FakePacketDevice> device_ = std::make_shared<FakePacketDevice>();
  PacketHandlerContext context_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  DnsServer dns_;
  std::shared_ptr<DnsInjectQueue> dns_queue_ = make_dns_inject_queue(io_.get_executor());
  std::shared_ptr<EgressQueue> egress_ = make_egress_queue(io_.get_executor());
};

TEST_F(EgressCapture, answers_dns_and_forwards_tcp_udp_icmp) {
  CapturedLog log;
  Bytes tcp21 = ipv4(6, {127, 0, 0, 1}, {172, 21, 0, 2}, tcp(1, 2, 0));
  // 21 bytes are the 20-byte IPv4 header and one byte of TCP, too short to hold ports. The packet
  // is still forwarded, with both ports given as 0. Cut to 19 bytes, it is shorter than the header
  // itself and is dropped.
  tcp21.resize(21);
  Bytes short19 = tcp21;
  short19.resize(19);
  Bytes ipv6 = ipv4(17, {127, 0, 0, 1}, {172, 21, 0, 2}, udp(1, 2, {}));
  // The high half of the first byte is the IP version, so this packet now claims to be version 6.
  // It gets no frame, no reply and no line about an unknown protocol.
  ipv6[0] = 0x60;
  const Bytes udp5353 = dns_query(kUuid, 5353);
  const Bytes echo = ipv4(1, {127, 0, 0, 1}, {172, 21, 0, 2}, icmp(8, filler(8)));
  run_script({dns_query(kUuid), dns_query("unknown-end"), udp5353, ipv4(2, {127, 0, 0, 1}, {172, 21, 0, 2}, filler(8)),
              ipv6, short19, tcp21, echo});

  const std::vector<EgressFrame>& frames = frames_;
  ASSERT_EQ(frames.size(), 3u) << "port 5353, the short TCP packet and the echo request";
  const std::vector<Bytes> forwarded = {udp5353, tcp21, echo};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Bytes& p = forwarded[i];
    // A frame is the packet behind its length in four bytes, high byte first. The 21-byte packet
    // starts with 0, 0, 0, 21; the two leading zeros hold for any packet below 65536 bytes.
    Bytes want = {0, 0, static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())};
    want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(frames[i].frame, want) << i;
    EXPECT_EQ(frames[i].key.protocol, p[9]) << i;
  }
  EXPECT_EQ(frames[1].key.my_port, 0);
  EXPECT_EQ(frames[1].key.peer_port, 0);
  // ICMP type 8 is an echo request, so this end counts as the one that started the exchange.
  EXPECT_TRUE(frames[2].key.icmp_is_initiator);

  const std::vector<Bytes>& replies = replies_;
  ASSERT_EQ(replies.size(), 2u) << "the known name is answered, the unknown one refused";
  // The answer's record is the last thing in the reply, so its final four bytes are the address
  // entered for kUuid.
  EXPECT_EQ(Bytes(replies[0].end() - 4, replies[0].end()), (Bytes{172, 21, 0, 3}));
  // IPv4 20 + UDP 8 bytes, then the DNS header: RCODE 5 (REFUSED) in the low bits of byte 3.
  EXPECT_EQ(replies[1][28 + 3] & 0x0f, 5);

  EXPECT_EQ(lines_containing(log, "Unknown transport layer protocol").size(), 2u) << "IGMP and the 19-byte packet";
  // The unknown name is counted too, since detection comes before the lookup. The query to port
  // 5353 is not counted.
  EXPECT_EQ(lines_containing(log, "DNS Query packet detected").size(), 2u);
}

// A TCP connection to the responder is refused at once with a reset; one to port 53 of
// an end is a channel's flow like any other.
TEST_F(EgressCapture, tcp_to_the_dns_port_is_refused_unless_an_end_has_the_address) {
  const Bytes to_responder = ipv4(6, {127, 0, 0, 1}, {172, 21, 255, 254}, tcp(50000, 53, 0x02));
  const Bytes to_end = ipv4(6, {127, 0, 0, 1}, {172, 21, 0, 3}, tcp(50001, 53, 0x02));
  run_script({to_responder, to_end});
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(Bytes(frames_[0].frame.begin() + 4, frames_[0].frame.end()), to_end);
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0][9], 6) << "a TCP reply";
  // Byte 33 is the TCP flags field, at offset 13 behind the 20-byte IPv4 header. RST is 0x04 and
  // ACK is 0x10, together 0x14.
  EXPECT_EQ(replies_[0][33], 0x14) << "RST and ACK";
}

// Only a first fragment carries the ports: a later one holding 0x0035 where a port would
// be is payload, and goes on with its flow instead of being taken for DNS.
TEST_F(EgressCapture, only_a_first_fragment_is_read_for_the_dns_port) {
  // Bytes 6 and 7 of the IPv4 header hold the flags and the fragment offset. The header checksum
  // covers them, so it is computed again after the change.
  auto fragment = [](Bytes packet, std::uint16_t flags_and_offset) {
    store_be16(packet, 6, flags_and_offset);
    set_ipv4_header_checksum(packet, 20);
    return packet;
  };
  const Bytes port_53_in_payload = {0x12, 0x34, 0x00, 0x35, 0xde, 0xad, 0xbe, 0xef};
  struct Case {
    const char* name;
    Bytes packet;
    bool forwarded;  // else taken by the DNS step (answered or refused)
  };
  // Offsets count in units of 8 bytes: 185 places the payload at byte 1480 of the datagram and 1
  // at byte 8. 0x2000 says that more fragments follow, so 0x2000 | 3 is a middle piece at byte 24.
  // In the last case 0x2000 stands alone with offset 0, so the ports are really there and the DNS
  // step takes the packet.
  const std::vector<Case> cases = {
      {"a later UDP fragment", fragment(ipv4(17, {127, 0, 0, 1}, {172, 21, 0, 2}, port_53_in_payload), 185), true},
      {"the last UDP fragment", fragment(ipv4(17, {127, 0, 0, 1}, {172, 21, 0, 2}, port_53_in_payload), 1), true},
      {"a later TCP fragment", fragment(ipv4(6, {127, 0, 0, 1}, {172, 21, 0, 2}, port_53_in_payload), 0x2000 | 3), true},
      {"a first fragment to port 53", fragment(dns_query(kUuid), 0x2000), false},
  };
  std::vector<Bytes> script;
  std::vector<Bytes> want_forwarded;
  std::size_t want_taken = 0;
  for (const auto& c : cases) {
    script.push_back(c.packet);
    if (c.forwarded) want_forwarded.push_back(c.packet);
    want_taken += c.forwarded ? 0 : 1;
  }
  run_script(script);
  std::vector<Bytes> forwarded;
  for (const auto& f : frames_) forwarded.emplace_back(f.frame.begin() + 4, f.frame.end());
  EXPECT_EQ(forwarded, want_forwarded);
  EXPECT_EQ(replies_.size(), want_taken) << "only the query is answered; no reset for the TCP fragment";
}

TEST_F(EgressCapture, device_failure_ends_the_thread_and_closes_both_queues) {
  CapturedLog log;
  // An empty entry makes the device's read fail. It has to be queued before the call below, which
  // runs the loop on the test's own thread and returns when the loop ends.
  device_->push(std::nullopt);
  run_egress_capture(inputs());
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Egress capture thread: capture returned 0, exiting"));
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [INFO] [---] Egress capture thread exited"));
  EXPECT_FALSE(egress_->is_open()) << "the dispatcher sees the end";
  EXPECT_FALSE(dns_queue_->is_open()) << "the DNS inject task sees the end";
}

TEST_F(EgressCapture, full_egress_queue_drops_at_the_tail_with_one_warning_per_interval) {
  // Thousands of drops in much less than the interval: one line, at the first drop.
  CapturedLog log;
  std::vector<Bytes> packets;
  // Nothing takes from the queue during the script, so the packets beyond its capacity are
  // dropped: 5000 of them, all after the queue has filled.
  for (std::uint16_t i = 0; i < kEgressQueueCapacity + 5000; ++i) {
    packets.push_back(ipv4(17, {127, 0, 0, 1}, {172, 21, 0, 2}, udp(i, 9, {})));
  }
  run_script(packets);
  const auto lines = lines_containing(log, "Egress dispatch channel full");
  ASSERT_EQ(lines.size(), 1u);
  // The expected text contains the capacity as 128, so it has to change with kEgressQueueCapacity.
  // The comparison stops before the number of dropped packets.
  EXPECT_TRUE(lines[0].starts_with("[BASE WEBTRANSPORT] [WARN] [---] Egress dispatch channel full at 128 packets, tail-dropped "))
      << lines[0];
}

TEST_F(EgressCapture, full_queue_keeps_the_first_packets) {
  std::vector<Bytes> packets;
  for (std::uint16_t i = 0; i < kEgressQueueCapacity + 5; ++i) {
    packets.push_back(ipv4(17, {127, 0, 0, 1}, {172, 21, 0, 2}, udp(i, 9, {})));
  }
  run_script(packets);
  ASSERT_EQ(frames_.size(), kEgressQueueCapacity);
  EXPECT_EQ(frames_.front().key.my_port, 0);
  // The source port is the packet's number, so ports 0 to capacity - 1 mean that the last five
  // packets were dropped and the earlier ones kept their places.
  EXPECT_EQ(frames_.back().key.my_port, kEgressQueueCapacity - 1);
}

TEST_F(EgressCapture, closed_egress_queue_ends_the_thread) {
  CapturedLog log;
  // Closed before the loop starts, so the first packet to be forwarded finds no receiver. The loop
  // then ends without a stop request and closes the DNS queue as well.
  egress_->close();
  device_->push(ipv4(6, {127, 0, 0, 1}, {172, 21, 0, 2}, tcp(1, 2, 0x02)));
  run_egress_capture(inputs());
  EXPECT_TRUE(log.contains_line(
      "[BASE WEBTRANSPORT] [WARN] [---] Egress dispatcher channel closed, exiting capture thread"));
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [INFO] [---] Egress capture thread exited"));
  EXPECT_FALSE(dns_queue_->is_open());
}

TEST_F(EgressCapture, dns_reply_is_dropped_when_its_queue_is_full_or_gone) {
  struct Case {
    std::string name;
    bool close;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"full", false,
       "[PACKET HANDLER] [WARN] [---] EGRESS HANDLING: DNS inject queue full, dropping DNS response (client will retry)"},
      {"gone", true, "[PACKET HANDLER] [WARN] [---] EGRESS HANDLING: DNS inject task gone, dropping DNS response"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    // The run of the previous case has closed both queues, so each case gets new ones. They must
    // be in place before run_script, which hands the current ones to the thread.
    dns_queue_ = make_dns_inject_queue(io_.get_executor());
    egress_ = make_egress_queue(io_.get_executor());
    device_ = std::make_shared<FakePacketDevice>();
    context_.device = device_;
    if (c.close) {
      dns_queue_->close();
    } else {
      // With nobody receiving, try_send succeeds until the buffer is full and then returns false,
      // which leaves no room for the reply.
      while (dns_queue_->try_send(asio::error_code{}, Bytes{1})) {
      }
    }
    run_script({dns_query(kUuid)});
    EXPECT_TRUE(log.contains_line(c.want)) << c.name;
    EXPECT_TRUE(frames_.empty()) << c.name << ": the query goes no further";
  }
}

TEST_F(EgressCapture, stop_request_ends_a_blocked_read) {
  CapturedLog log;
  EgressCaptureThread thread(inputs());
  // Without the pause the stop could arrive before the first read, and the test would not show
  // that a read already waiting is woken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block in the read
  thread.request_stop();
  thread.join();
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [INFO] [---] Egress capture thread: cancelled, exiting"));
  EXPECT_FALSE(egress_->is_open());
}

}  // namespace
}  // namespace bm::agent
