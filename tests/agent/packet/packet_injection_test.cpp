#include "agent/packet/packet_injection.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "agent/dns/dns_inject_task.h"
#include "agent/dns/dns_message.h"
#include "agent/packet/support/fake_packet_device.h"
#include "agent/support/captured_log.h"
#include "support/packet_builder.h"

namespace bm::agent {
namespace {

using namespace test;

PacketHandlerContext context_on(std::shared_ptr<FakePacketDevice> device) {
  PacketHandlerContext context;
  context.device = std::move(device);
  return context;
}

TEST(PacketInjection, writes_each_packet_or_fragment_once) {
  struct Case {
    std::string name;
    std::size_t payload;
    bool writes_fail;
    std::size_t buffer_extra;  // bytes after n that are not part of the packet
    std::vector<std::size_t> want_writes;
    int want_attempts;
  };
  const std::vector<Case> cases = {
      {"small datagram", 100, false, 0, {128}, 1},
      {"only n bytes are written", 100, false, 7, {128}, 1},
      {"40,000 bytes as three fragments", 40000 - 28, false, 0, {16300, 16300, 7440}, 3},
      {"failed write stops the fragments", 40000 - 28, true, 0, {}, 1},
      {"failed single write", 100, true, 0, {}, 1},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<FakePacketDevice>();
    if (c.writes_fail) device->fail_writes();
    Bytes packet = ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(4000, 9, filler(c.payload)));
    const std::size_t n = packet.size();
    packet.resize(n + c.buffer_extra, 0xEE);
    std::size_t result = inject_ingress_packet(context_on(device), packet, n);
    EXPECT_EQ(result, c.writes_fail ? 0 : n) << c.name;
    std::vector<std::size_t> sizes;
    for (const Bytes& w : device->written()) {
      sizes.push_back(w.size());
      EXPECT_EQ(Bytes(w.begin() + 16, w.begin() + 20), (Bytes{127, 0, 0, 1})) << c.name;
      EXPECT_TRUE(header_checksum_valid(w)) << c.name;
    }
    EXPECT_EQ(sizes, c.want_writes) << c.name;
    EXPECT_EQ(device->write_attempts(), c.want_attempts) << c.name;
    EXPECT_EQ(device->write_calls(), 1) << c.name << ": all pieces in one write";
  }
}

TEST(PacketInjection, a_packet_from_the_callers_buffer_gets_its_source_and_leaves_the_buffer_alone) {
  struct Case {
    std::string name;
    Bytes packet;
    Bytes want_source;
  };
  const std::vector<Case> cases = {
      {"datagram", ipv4(17, {10, 0, 0, 9}, {10, 1, 2, 3}, udp(4000, 9, filler(100))), Bytes{172, 21, 0, 2}},
      {"fragmented", ipv4(17, {10, 0, 0, 9}, {10, 1, 2, 3}, udp(4000, 9, filler(40000))), Bytes{172, 21, 0, 2}},
      {"shorter than a header goes unchanged", Bytes{0x45, 0, 0, 19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       Bytes{}},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<FakePacketDevice>();
    const Bytes before = c.packet;
    EXPECT_EQ(inject_ingress_packet_from(context_on(device), c.packet, Ipv4Address{{172, 21, 0, 2}}),
              c.packet.size())
        << c.name;
    EXPECT_EQ(c.packet, before) << c.name;
    std::vector<Bytes> written = device->written();
    ASSERT_FALSE(written.empty()) << c.name;
    if (c.want_source.empty()) {
      EXPECT_EQ(written, std::vector<Bytes>{c.packet}) << c.name;
      continue;
    }
    for (const Bytes& w : written) {
      EXPECT_EQ(Bytes(w.begin() + 12, w.begin() + 16), c.want_source) << c.name;
      EXPECT_TRUE(header_checksum_valid(w)) << c.name;
    }
    if (written.size() == 1) {
      EXPECT_TRUE(transport_checksum_valid(written[0], be16(written[0], 24))) << c.name;
    }
  }
}

TEST(DnsInjectTask, injects_replies_until_the_queue_closes) {
  CapturedLog log;
  asio::io_context io;
  auto device = std::make_shared<FakePacketDevice>();
  auto queue = make_dns_inject_queue(io.get_executor());
  asio::co_spawn(io, run_dns_inject_task(context_on(device), queue), asio::detached);

  DnsQueryRoute route{Ipv4Address{{127, 0, 0, 1}}, Ipv4Address{{172, 21, 255, 254}}, 50000, 53};
  Bytes reply = compose_response(7, Bytes{2, 'e', '1', 0, 0, 1, 0, 1}, Ipv4Address{{172, 21, 0, 7}}, route);
  ASSERT_TRUE(queue->try_send(asio::error_code{}, reply));
  io.poll();
  queue->close();
  io.run();

  std::vector<Bytes> written = device->written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].size(), reply.size());
  EXPECT_TRUE(transport_checksum_valid(written[0], be16(written[0], 24))) << "the injection fills the UDP checksum";
  EXPECT_TRUE(log.contains_line("[PACKET HANDLER] [INFO] [---] DNS inject task started"));
  EXPECT_TRUE(log.contains_line("[PACKET HANDLER] [INFO] [---] DNS inject task exiting"));
}

}  // namespace
}  // namespace bm::agent
