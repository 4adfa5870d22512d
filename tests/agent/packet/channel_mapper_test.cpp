/*
 * Checks how a ChannelMapper turns a list of channel authorizations into pseudo addresses for the
 * ends they name, and how it finds the authorization that covers a destination. The mapper tests
 * share one path: with_base_address sets the base, update_authorizations replaces the whole
 * content, and the getters read it back. An address follows from the set of ends in the latest
 * update, so it holds only until the next one. The tests at the end leave the mapper aside and
 * check the debug text and the JSON forms of an authorization.
 */
#include "agent/packet/channel_mapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent/support/captured_log.h"

namespace bm::agent {
namespace {

// The defaults make a TCP grant for port 80. The three names stay unset, so a test that needs one
// assigns it afterwards.
ChannelAuthorization grant(std::string channel, std::string initiator, std::string responder,
                           std::uint8_t protocol = 6, std::optional<std::uint16_t> port = 80) {
  return ChannelAuthorization{std::move(channel), std::move(initiator), std::move(responder), protocol, port,
                              std::nullopt, std::nullopt, std::nullopt};
}

// The parse result is dereferenced unchecked, so the text must be a valid IPv4 address.
Ipv4Address ip(const char* text) { return *Ipv4Address::parse(text); }

// Addresses become text so that a failed comparison prints them in readable form.
std::map<std::string, std::string> addresses(const ChannelMapper& mapper) {
  std::map<std::string, std::string> out;
  for (const auto& [uuid, address] : mapper.get_uuid_and_pseudo_ip_address_maps()) out[uuid] = address.to_string();
  return out;
}

TEST(ChannelMapper, long_names_are_cut_in_the_update_line_field_by_field) {
  CapturedLog log;
  // 100 * 1024 is 102400 bytes, the size that the expected line gives after the cut. The first 256
  // bytes are kept inside the quotes, and the mark with the full size stands outside them.
  const std::string big(100 * 1024, 'S');
  auto authorization = grant("c1", "a", "b");
  // Two fields are long, with an unset one between them. Cutting each value by itself keeps the
  // later field names and the closing brace in the line, which one cut over the whole line would
  // lose.
  authorization.channel_name = big;
  authorization.responder_end_name = big;
  ChannelMapper mapper = ChannelMapper::with_base_address(ip("172.21.0.0"));
  mapper.update_authorizations({authorization});
  const std::string cut = '"' + std::string(256, 'S') + "\"... (102400 bytes)";
  EXPECT_TRUE(log.contains_line("Updating Channel Authorization: ChannelAuthorization { channel_uuid: \"c1\", "
                                "initiator_end_uuid: \"a\", responder_end_uuid: \"b\", protocol: 6, "
                                "destination_port: Some(80), channel_name: Some(" + cut +
                                "), initiator_end_name: None, responder_end_name: Some(" + cut + ") }"))
      << log.text().substr(0, 2000);
}

TEST(ChannelMapper, numbers_the_sorted_union_of_ends_from_base_plus_one) {
  struct Case {
    std::string name;
    std::string base;
    std::vector<ChannelAuthorization> grants;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"bytewise order, upper case first", "172.21.0.0",
       {grant("c1", "a-me", "b-peer"), grant("c2", "A-other", "a-me")},
       {{"A-other", "172.21.0.1"}, {"a-me", "172.21.0.2"}, {"b-peer", "172.21.0.3"}}},
      {"an end in two roles gets one address", "10.0.0.0",
       {grant("c1", "x", "y"), grant("c2", "y", "x", 17, 53)}, {{"x", "10.0.0.1"}, {"y", "10.0.0.2"}}},
      {"base host bits kept", "10.9.0.7", {grant("c1", "x", "y")}, {{"x", "10.9.0.8"}, {"y", "10.9.0.9"}}},
      {"wrap-around past 255.255.255.255", "255.255.255.255", {grant("c1", "x", "y")},
       {{"x", "0.0.0.0"}, {"y", "0.0.0.1"}}},
      {"empty responder gets an address too", "172.21.0.0", {grant("c1", "x", "")},
       {{"", "172.21.0.1"}, {"x", "172.21.0.2"}}},
      {"empty list", "172.21.0.0", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto mapper = ChannelMapper::with_base_address(ip(c.base.c_str()));
    mapper.update_authorizations(c.grants);
    EXPECT_EQ(addresses(mapper), c.want);
    for (const auto& [uuid, address] : c.want) {
      // The result is dereferenced directly, which is allowed because the uuids come from the
      // expected map. For the empty list this loop does nothing and the comparison of the maps is
      // the whole check.
      EXPECT_EQ(mapper.get_pseudo_ip_address_from_end_uuid(uuid)->to_string(), address);
      EXPECT_TRUE(log.contains_line("Mapping End UUID " + uuid + " to Pseudo IP Address " + address));
    }
  }
}

TEST(ChannelMapper, update_replaces_everything_and_renumbers) {
  CapturedLog log;
  auto mapper = ChannelMapper::with_base_address(ip("172.21.0.0"));
  mapper.update_authorizations({grant("c1", "m", "p")});
  EXPECT_EQ(mapper.get_pseudo_ip_address_from_end_uuid("p")->to_string(), "172.21.0.2");
  // An end that sorts first shifts the others up; the old channel is gone.
  mapper.update_authorizations({grant("c2", "m", "p"), grant("c3", "a", "m")});
  EXPECT_EQ(addresses(mapper), (std::map<std::string, std::string>{
                                   {"a", "172.21.0.1"}, {"m", "172.21.0.2"}, {"p", "172.21.0.3"}}));
  EXPECT_FALSE(mapper.get_channel_authorization_by_uuid("c1"));
  ASSERT_TRUE(mapper.get_channel_authorization_by_uuid("c2"));
  // Copies share the maps.
  ChannelMapper copy = mapper.clone();
  // Emptying the copy empties the original as well, so clone() gives a second handle on the same
  // content and not a snapshot.
  copy.update_authorizations({});
  EXPECT_TRUE(mapper.get_all_authorizations().empty());
  EXPECT_TRUE(mapper.get_uuid_and_pseudo_ip_address_maps().empty());
}

TEST(ChannelMapper, later_duplicate_channel_uuid_wins) {
  CapturedLog log;
  auto mapper = ChannelMapper::with_base_address(ip("172.21.0.0"));
  // The two entries differ in their port alone, so the port read back tells which of them was
  // kept.
  mapper.update_authorizations({grant("c1", "m", "p", 6, 80), grant("c1", "m", "p", 6, 443)});
  ASSERT_EQ(mapper.get_all_authorizations().size(), 1u);
  EXPECT_EQ(mapper.get_channel_authorization_by_uuid("c1")->destination_port, 443);
}

TEST(ChannelMapper, lookup_matches_initiator_responder_protocol_and_port) {
  CapturedLog log;
  auto mapper = ChannelMapper::with_base_address(ip("172.21.0.0"));
  // ends: "me" -> .1, "peer" -> .2, "z" -> .3
  mapper.update_authorizations({grant("tcp80", "me", "peer", 6, 80), grant("icmp", "me", "peer", 1, std::nullopt),
                                grant("reverse", "peer", "me", 6, 22), grant("empty", "me", "", 6, 80),
                                grant("z", "me", "z", 17, 53)});
  struct Case {
    std::string name;
    std::string destination;
    std::uint8_t protocol;
    // No value stands for a protocol without ports, and it matches a grant that has no port
    // either.
    std::optional<std::uint16_t> port;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"tcp port match", "172.21.0.3", 6, 80, "tcp80"},
      {"other port", "172.21.0.3", 6, 81, std::nullopt},
      {"other protocol", "172.21.0.3", 17, 80, std::nullopt},
      {"portless grant matches portless lookup", "172.21.0.3", 1, std::nullopt, "icmp"},
      {"portless grant never matches a port", "172.21.0.3", 1, 80, std::nullopt},
      {"this end only as responder", "172.21.0.3", 6, 22, std::nullopt},
      {"unmapped address", "172.21.0.9", 6, 80, std::nullopt},
      {"empty responder uuid is never resolved", "172.21.0.1", 6, 80, std::nullopt},
      {"udp", "172.21.0.4", 17, 53, "z"},
  };
  // Sorted: "" .1, "me" .2, "peer" .3, "z" .4
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = mapper.get_channel_authorization("me", ip(c.destination.c_str()), c.protocol, c.port);
    // Comparing the channel uuid as an optional covers a miss and a wrong channel in one check,
    // and a failure prints the channel that was found.
    EXPECT_EQ(found ? std::optional<std::string>(found->channel_uuid) : std::nullopt, c.want);
  }
  EXPECT_TRUE(log.contains_line("Getting Channel Authorization for my=me, IP: 172.21.0.3, Protocol: 6, Port: Some(80)"));
  EXPECT_TRUE(log.contains_line("Resolved Destination End UUID: peer"));
  EXPECT_TRUE(log.contains_line("Getting Channel Authorization for my=me, IP: 172.21.0.3, Protocol: 1, Port: None"));
}

TEST(ChannelMapper, concurrent_updates_and_lookups_keep_maps_inverse) {
  CapturedLog log;
  auto mapper = ChannelMapper::with_base_address(ip("172.21.0.0"));
  std::atomic<bool> stop{false};
  // The reader ignores its results, since an address may be renumbered between two calls. Its part
  // is to keep lookups running while the other thread replaces the content.
  std::thread reader([&] {
    while (!stop) {
      for (const auto& [uuid, address] : mapper.get_uuid_and_pseudo_ip_address_maps())
        (void)mapper.get_channel_authorization("e0", address, 6, 80);
      (void)mapper.get_pseudo_ip_address_from_end_uuid("e1");
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::vector<ChannelAuthorization> grants;
    // Each round has 1 to 7 grants from "e0" to different ends, so the number of ends moves
    // between 2 and 8 and the maps grow and shrink. The last round is 199, and 199 % 7 + 1 = 4
    // grants leave the five ends e0 to e4.
    for (int i = 0; i < round % 7 + 1; ++i) grants.push_back(grant("c" + std::to_string(i), "e0", "e" + std::to_string(i + 1)));
    mapper.update_authorizations(grants);
  }
  stop = true;
  // The reader is joined before the final check, so that it looks at settled maps and the thread
  // does not outlive the mapper it refers to.
  reader.join();
  auto map = mapper.get_uuid_and_pseudo_ip_address_maps();
  std::set<Ipv4Address> distinct;
  for (const auto& [uuid, address] : map) distinct.insert(address);
  // Equal sizes mean that no two ends share an address, which a lookup from address to end depends
  // on.
  EXPECT_EQ(distinct.size(), map.size());
}

TEST(ChannelAuthorizationText, debug_form_quotes_and_wraps_optionals) {
  auto a = grant("c\"1", "i", "r", 17, std::nullopt);
  // A quote and a line break in a value come out as escapes, so the text stays on one line and the
  // end of each value can be told.
  a.channel_name = "web\nserver";
  EXPECT_EQ(to_debug_string(a),
            "ChannelAuthorization { channel_uuid: \"c\\\"1\", initiator_end_uuid: \"i\", responder_end_uuid: \"r\", "
            "protocol: 17, destination_port: None, channel_name: Some(\"web\\nserver\"), initiator_end_name: None, "
            "responder_end_name: None }");
}

TEST(ChannelAuthorizationJson, written_form_and_read_forms) {
  auto a = grant("c", "i", "r", 6, 8080);
  a.responder_end_name = "b";
  // The written form keeps the fields in declaration order and writes unset ones as null. The text
  // is compared as a whole, so a change of order fails too.
  EXPECT_EQ(to_json(a).dump(),
            R"({"channel_uuid":"c","initiator_end_uuid":"i","responder_end_uuid":"r","protocol":6,)"
            R"("destination_port":8080,"channel_name":null,"initiator_end_name":null,"responder_end_name":"b"})");
  struct Case {
    std::string name;
    std::string json;
    std::optional<std::string> error_contains;  // nullopt: reads back as `a`
  };
  // The first case leaves out the two unset names, which read back as unset. The array form goes
  // by position and needs its 8 elements, nulls included. 256 and 65536 are each one more than the
  // 8-bit protocol and the 16-bit port can hold; they are refused and not cut down to 0.
  const std::vector<Case> cases = {
      {"keys in any order, extra skipped",
       R"({"responder_end_name":"b","x":1,"protocol":6,"destination_port":8080,"responder_end_uuid":"r","initiator_end_uuid":"i","channel_uuid":"c"})",
       std::nullopt},
      {"array form", R"(["c","i","r",6,8080,null,null,"b"])", std::nullopt},
      {"short array", R"(["c","i","r",6])", "struct ChannelAuthorization with 8 elements"},
      {"missing required", R"({"channel_uuid":"c","initiator_end_uuid":"i","protocol":6})", "missing field `responder_end_uuid`"},
      {"protocol out of range", R"({"channel_uuid":"c","initiator_end_uuid":"i","responder_end_uuid":"r","protocol":256})", "protocol"},
      {"port out of range", R"({"channel_uuid":"c","initiator_end_uuid":"i","responder_end_uuid":"r","protocol":6,"destination_port":65536})", "destination_port"},
      {"negative port", R"({"channel_uuid":"c","initiator_end_uuid":"i","responder_end_uuid":"r","protocol":6,"destination_port":-1})", "destination_port"},
      {"string for number", R"({"channel_uuid":"c","initiator_end_uuid":"i","responder_end_uuid":"r","protocol":"6"})", "protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = channel_authorization_from_json(nlohmann::json::parse(c.json));
    if (!c.error_contains) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, a);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message.find(*c.error_contains), std::string::npos) << read.error().message;
    }
  }
  // The first entry is a complete array form and the second lacks required fields. One bad entry
  // makes the whole list fail, so the good one is not returned alone.
  EXPECT_FALSE(channel_authorizations_from_json(nlohmann::json::parse(R"([["c","i","r",6,80,null,null,null],{"channel_uuid":"c"}])")));
}

}  // namespace
}  // namespace bm::agent
