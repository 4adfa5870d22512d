#include "agent/am/list_replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/support/captured_log.h"

namespace bm::agent {
namespace {

TEST(EdgeListReply, builds_edges_and_skips_invalid_elements) {
  CapturedLog log;
  auto edges = parse_edges_response(R"({"edges":[
      {"uuid":"e1","edge_name":"one","edge_address_or_hostname":"10.0.0.1","edge_port":4433,"extra":true},
      {"uuid":"e2","edge_name":"two","edge_address_or_hostname":"edge.example","edge_port":70000},
      {"uuid":"e3","edge_address_or_hostname":"x","edge_port":-1},
      {"uuid":"e4","edge_address_or_hostname":"x","edge_port":"443"},
      {"edge_address_or_hostname":"x","edge_port":443},
      {"uuid":"e6","edge_address_or_hostname":"h6","edge_port":0}],"other":1})");
  ASSERT_TRUE(edges) << edges.error().message;
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0], (EdgeInfo{"e1", "https://e1:4433", "10.0.0.1", 4433}));
  EXPECT_EQ((*edges)[1], (EdgeInfo{"e6", "https://e6:0", "h6", 0}));
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Skipping edge e2: `edge_port` 70000 is out of range"))
      << log.text();
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Skipping edge e3: `edge_port` -1 is out of range"));
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Skipping edge e4: `edge_port` is not an integer"));
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Skipping edge None: `uuid` is missing or not a string"));
}

TEST(EdgeListReply, empty_list_is_a_success_and_bad_bodies_are_failures) {
  auto empty = parse_edges_response(R"({"edges":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const char* body : {"not json", "[]", R"({"edge":[]})", R"({"edges":{}})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_edges_response(body));
  }
}

TEST(ListReplies, hostile_bodies_are_failures_not_crashes) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> bodies = {
      R"({"edges":[)" + deep + "]}",
      R"({"channel_authorizations":[)" + deep + "]}",
      R"({"edges":[{"uuid":"e1","edge_port":1e999}]})",
      R"({"channel_authorizations":[{"protocol":6e667}]})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_FALSE(parse_edges_response(body));
    EXPECT_FALSE(parse_channel_authorizations_response(body));
  }
}

TEST(ChannelAuthorizationListReply, maps_keys_and_ports) {
  CapturedLog log;
  auto list = parse_channel_authorizations_response(R"({"channel_authorizations":[
      {"uuid":"c1","client":"i","resource":"r","protocol":6,"destination_port":22,
       "channel_name":"ssh","client_end_name":"laptop","resource_end_name":"server"},
      {"uuid":"c2","client":"i","resource":"r","protocol":6,"destination_port":0},
      {"uuid":"c3","client":"i","resource":"r","protocol":1,"destination_port":null,"channel_name":5},
      {"uuid":"c4","client":"i","resource":"r","protocol":17},
      {"uuid":"c5","client":"i","resource":"r","protocol":6,"destination_port":65558},
      {"uuid":"c6","client":"i","resource":"r","protocol":262},
      {"uuid":"c7","client":"i","protocol":6}]})");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], (ChannelAuthorization{"c1", "i", "r", 6, 22, "ssh", "laptop", "server"}));
  EXPECT_EQ((*list)[1], (ChannelAuthorization{"c2", "i", "r", 6, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ((*list)[2], (ChannelAuthorization{"c3", "i", "r", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ((*list)[3].channel_uuid, "c4");
  // Out-of-range numbers never wrap into another port or protocol.
  EXPECT_TRUE(log.contains_line(
      "[BASE WEBTRANSPORT] [WARN] [---] Skipping channel authorization c5: `destination_port` 65558 is out of range"));
  EXPECT_TRUE(log.contains_line(
      "[BASE WEBTRANSPORT] [WARN] [---] Skipping channel authorization c6: `protocol` 262 is out of range"));
  EXPECT_TRUE(log.contains_line(
      "[BASE WEBTRANSPORT] [WARN] [---] Skipping channel authorization c7: `resource` is missing or not a string"));
}

TEST(ChannelAuthorizationListReply, debug_lines_show_ports_as_received) {
  level_setting(LogArea::BaseWebTransport) = 1;
  CapturedLog log;
  (void)parse_channel_authorizations_response(
      R"({"channel_authorizations":[{"uuid":"c","client":"i","resource":"r","protocol":6,"destination_port":0},)"
      R"({"uuid":"d","client":"i","resource":"r","protocol":1}]})");
  level_setting(LogArea::BaseWebTransport) = 2;
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [DEBUG] [---] Channel Authorization - Channel UUID: c, Initiator End "
                                "UUID: i, Responder End UUID: r, Protocol: 6, Destination Port: Some(0)"));
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [DEBUG] [---] Channel Authorization - Channel UUID: d, Initiator End "
                                "UUID: i, Responder End UUID: r, Protocol: 1, Destination Port: None"));
}

TEST(ListEquality, ignores_order_but_not_content) {
  EdgeInfo a{"a", "https://a:1", "h", 1}, b{"b", "https://b:2", "h", 2};
  EdgeInfo a_port = a;
  a_port.edge_port = 9;
  EdgeInfo a_other = a;
  a_other.edge_address_or_hostname = "other";
  EXPECT_TRUE(edges_equal({}, {}));
  EXPECT_TRUE(edges_equal({a, b}, {b, a}));
  EXPECT_FALSE(edges_equal({a}, {a, b}));
  EXPECT_FALSE(edges_equal({a}, {a_port}));
  // Elements sharing a UUID are compared in list order.
  EXPECT_FALSE(edges_equal({a, a_other}, {a_other, a}));
  EXPECT_TRUE(edges_equal({a, a_other, b}, {b, a, a_other}));

  ChannelAuthorization x{"x", "i", "r", 6, 80, std::nullopt, std::nullopt, std::nullopt};
  ChannelAuthorization y{"y", "i", "r", 17, 53, std::nullopt, std::nullopt, std::nullopt};
  ChannelAuthorization x_named = x;
  x_named.channel_name = "web";
  EXPECT_TRUE(channel_authorizations_equal({x, y}, {y, x}));
  EXPECT_FALSE(channel_authorizations_equal({x}, {x_named}));
}

TEST(EdgeInfoJson, round_trip_and_read_forms) {
  EdgeInfo e{"u", "https://u:443", "10.0.0.1", 443};
  EXPECT_EQ(to_json(e).dump(), R"({"uuid":"u","edge_endpoint":"https://u:443","edge_address_or_hostname":"10.0.0.1","edge_port":443})");
  EXPECT_EQ(*edge_info_from_json(nlohmann::json::parse(to_json(e).dump())), e);
  EXPECT_EQ(*edge_info_from_json(nlohmann::json::parse(R"(["u","https://u:443","10.0.0.1",443])")), e);
  EXPECT_NE(edge_info_from_json(nlohmann::json::parse(R"(["u"])")).error().message.find("struct EdgeInfo with 4 elements"),
            std::string::npos);
  EXPECT_EQ(edge_info_from_json(nlohmann::json::parse(R"({"uuid":"u"})")).error().message, "missing field `edge_endpoint`");
  EXPECT_FALSE(edge_info_from_json(nlohmann::json::parse(R"(["u","e","h",65536])")));
  EXPECT_EQ(to_debug_string(e),
            "EdgeInfo { uuid: \"u\", edge_endpoint: \"https://u:443\", edge_address_or_hostname: \"10.0.0.1\", edge_port: 443 }");
}

}  // namespace
}  // namespace bm::agent
