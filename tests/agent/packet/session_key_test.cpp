#include "agent/packet/session_key.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace bm::agent {
namespace {

SessionKey tcp_key() {
  SessionKey key;
  key.protocol = 6;
  key.my_ip = asio::ip::make_address("172.21.0.1");
  key.my_port = 50000;
  key.peer_ip = asio::ip::make_address("172.21.0.2");
  key.peer_port = 22;
  return key;
}

TEST(SessionKey, every_field_takes_part_in_equality_and_hashing) {
  struct Case {
    std::string name;
    void (*change)(SessionKey&);
  };
  const std::vector<Case> cases = {
      {"protocol", [](SessionKey& k) { k.protocol = 17; }},
      {"protocol absent", [](SessionKey& k) { k.protocol.reset(); }},
      {"icmp flag", [](SessionKey& k) { k.icmp_is_initiator = true; }},
      {"my_ip", [](SessionKey& k) { k.my_ip = asio::ip::make_address("172.21.0.9"); }},
      {"my_ip as IPv6", [](SessionKey& k) { k.my_ip = asio::ip::make_address("::ffff:172.21.0.1"); }},
      {"my_port", [](SessionKey& k) { k.my_port = 50001; }},
      {"my_port absent", [](SessionKey& k) { k.my_port.reset(); }},
      {"peer_ip", [](SessionKey& k) { k.peer_ip.reset(); }},
      {"peer_port zero is not absent", [](SessionKey& k) { k.peer_port = 0; }},
      {"udp_port present", [](SessionKey& k) { k.udp_port = 40000; }},
  };
  std::unordered_set<SessionKey> keys{tcp_key()};
  for (const auto& c : cases) {
    SessionKey changed = tcp_key();
    c.change(changed);
    EXPECT_NE(changed, tcp_key()) << c.name;
    EXPECT_TRUE(keys.insert(changed).second) << c.name;
  }
  EXPECT_EQ(keys.size(), cases.size() + 1);
  EXPECT_TRUE(keys.contains(tcp_key()));
}

TEST(SessionKey, a_relay_port_key_equals_only_another_relay_port_key_with_that_port) {
  SessionKey relay = SessionKey::relay_port(40000);
  SessionKey packet = tcp_key();
  packet.udp_port = 40000;
  EXPECT_NE(relay, packet);
  EXPECT_EQ(relay, SessionKey::relay_port(40000));
  EXPECT_EQ(std::hash<SessionKey>{}(relay), std::hash<SessionKey>{}(SessionKey::relay_port(40000)));
  EXPECT_NE(relay, SessionKey::relay_port(40001));
}

TEST(SessionKey, text_form_names_every_field) {
  SessionKey icmp;
  icmp.protocol = 1;
  icmp.icmp_is_initiator = true;
  icmp.my_ip = asio::ip::make_address("172.21.0.1");
  icmp.peer_ip = asio::ip::make_address("fe80::1");
  EXPECT_EQ(to_string(icmp),
            "SessionKey { protocol: Some(1), icmp_is_initiator: true, my_ip: Some(172.21.0.1), my_port: None, "
            "peer_ip: Some(fe80::1), peer_port: None, udp_port: None }");
  EXPECT_EQ(to_string(SessionKey::relay_port(40000)),
            "SessionKey { protocol: None, icmp_is_initiator: false, my_ip: None, my_port: None, peer_ip: None, "
            "peer_port: None, udp_port: Some(40000) }");
}

}  // namespace
}  // namespace bm::agent
