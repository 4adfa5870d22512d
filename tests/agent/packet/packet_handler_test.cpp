#include "agent/packet/packet_handler.h"

#include <gtest/gtest.h>

#include "agent/packet/support/fake_packet_device.h"
#include "agent/support/captured_log.h"
#include "support/scripted_runner.h"

namespace bm::agent {
namespace {

using namespace test;

TEST(PacketHandler, range_is_captured_even_when_its_route_fails) {
  struct Case {
    std::string name;
    Result<ProcessOutput> outcome;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"route refused", ProcessOutput{2, 0, "", "RTNETLINK answers: File exists"},
       "[PACKET HANDLER] [ERROR] [---] ip route replace failed: RTNETLINK answers: File exists"},
      {"route added", ProcessOutput{0, 0, "", ""},
       "[PACKET HANDLER] [INFO] [---] ip route replace 172.21.0.0/16 dev lo src 127.0.0.1 succeeded"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    ScriptedRunner runner(c.outcome);
    PacketHandlerContext context;
    context.device = std::make_shared<FakePacketDevice>();
    const platform::Ipv4Range first{Ipv4Address{{10, 0, 0, 0}}, Ipv4Address{{255, 0, 0, 0}}};
    const platform::Ipv4Range second{Ipv4Address{{172, 21, 0, 0}}, Ipv4Address{{255, 255, 0, 0}}};
    context.target_ranges = {first};
    add_target_ipv4_address_range(context, second, runner);
    EXPECT_EQ(context.target_ranges, (std::vector<platform::Ipv4Range>{first, second})) << c.name;
    EXPECT_TRUE(log.contains_line(c.want)) << c.name << "\n" << log.text();
  }
}

}  // namespace
}  // namespace bm::agent
