/*
 * Feeds reply texts to the parsers of the edge list and the channel-authorization list and
 * compares both the returned elements and the captured log. Two kinds of fault are kept apart
 * throughout: a bad element is skipped with a warning while the rest of the list survives, whereas
 * a body that is not the expected JSON fails as a whole. Since the texts come from a server,
 * further tests check that they can neither forge nor flood log lines. The last tests cover list
 * comparison and the JSON and debug forms of an edge. A CapturedLog has to exist before the parser
 * is called for its lines to be seen.
 */
#include "agent/am/list_replies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agent/support/captured_log.h"
#include "agent/support/debug_logging.h"

namespace bm::agent {
namespace {

// UUIDs of the replies below, by a short name.
std::string uuid(const std::string& name) { return "00000000-0000-4000-8000-" + std::string(12 - name.size(), '0') + name; }

TEST(EdgeListReply, builds_edges_and_skips_invalid_elements) {
  CapturedLog log;
  // Of six elements, the first and the last are kept. Unknown members such as "extra" and "other"
  // are ignored, and a missing `edge_name` does no harm.
  auto edges = parse_edges_response(R"({"edges":[
      {"uuid":")" + uuid("e1") + R"(","edge_name":"one","edge_address_or_hostname":"10.0.0.1","edge_port":4433,"extra":true},
      {"uuid":")" + uuid("e2") + R"(","edge_name":"two","edge_address_or_hostname":"edge.example","edge_port":70000},
      {"uuid":")" + uuid("e3") + R"(","edge_address_or_hostname":"x","edge_port":-1},
      {"uuid":")" + uuid("e4") + R"(","edge_address_or_hostname":"x","edge_port":"443"},
      {"edge_address_or_hostname":"x","edge_port":443},
      {"uuid":")" + uuid("e6") + R"(","edge_address_or_hostname":"h6","edge_port":0}],"other":1})");
  ASSERT_TRUE(edges) << edges.error().message;
  ASSERT_EQ(edges->size(), 2u);
  // The endpoint URL is built from the UUID and the port, while the address to connect to stays in
  // a field of its own.
  EXPECT_EQ((*edges)[0], (EdgeInfo{uuid("e1"), "https://" + uuid("e1") + ":4433", "10.0.0.1", 4433}));
  // Port 0 lies within the range of 0 to 65535 and is kept, unlike 70000 and -1.
  EXPECT_EQ((*edges)[1], (EdgeInfo{uuid("e6"), "https://" + uuid("e6") + ":0", "h6", 0}));
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Skipping edge " + uuid("e2") +
                                ": `edge_port` 70000 is out of range"))
      << log.text();
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Skipping edge " + uuid("e3") +
                                ": `edge_port` -1 is out of range"));
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Skipping edge " + uuid("e4") +
                                ": `edge_port` is not an integer"));
  // Without a UUID there is nothing to name the element by, so the warning shows None in its
  // place.
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [WARN] [---] Skipping edge None: `uuid` is missing or not a string"));
}

// Texts that become the TLS server name, the URL and the address connected to, and the
// log lines that show them.
TEST(EdgeListReply, names_and_addresses_must_be_what_they_claim) {
  // A line break followed by a complete, believable log line, then the terminal sequence that
  // clears the screen. If it were logged raw, a reader would see a connection that never took
  // place.
  const std::string forged = "\n[2026-01-01 00:00:00.000] [BASE WEBTRANSPORT] [INFO] [---] Connected to the Edge!\x1b[2J";
  struct Case {
    std::string name;
    std::string uuid;
    std::string address;
    // Compared as a part of the line, so a row may give just the start of the reason.
    std::string warning;  // empty: kept
  };
  const std::vector<Case> cases = {
      {"a UUID and an IPv4 address", uuid("e1"), "10.0.0.1", ""},
      {"an IPv6 address", uuid("e1"), "fd00::1", ""},
      {"a host name", uuid("e1"), "edge-1.example_net.", ""},
      {"a UUID in capitals", "5E1D0C0A-0B0C-4D0E-8F00-000000000E0E", "h", ""},
      {"a uuid forging a line", uuid("e1") + forged, "h",
       "Skipping edge " + uuid("e1") +
           "\\x0a[2026-01-01 00:00:00.000] [BASE WEBTRANSPORT] [INFO] [---] Connected to the Edge!\\x1b[2J: "
           "`uuid` is not a UUID"},
      {"a uuid of 4 MB", std::string(4 << 20, 'a'), "h",
       "Skipping edge " + std::string(256, 'a') + "... (4194304 bytes): `uuid` is not a UUID"},
      {"not a UUID", "edge-1", "h", "Skipping edge edge-1: `uuid` is not a UUID"},
      {"an address with a space", uuid("e1"), "h h",
       "Skipping edge " + uuid("e1") + ": `edge_address_or_hostname` is neither an IP address nor a host name"},
      {"an address with a slash", uuid("e1"), "h/x", "`edge_address_or_hostname` is neither"},
      {"an empty address", uuid("e1"), "", "`edge_address_or_hostname` is neither"},
      {"an empty label", uuid("e1"), "a..b", "`edge_address_or_hostname` is neither"},
      {"an address with a new line", uuid("e1"), "h\nx", "`edge_address_or_hostname` is neither"},
      {"an address with a NUL", uuid("e1"), std::string("10.0.0.1\0x", 10), "`edge_address_or_hostname` is neither"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // The nested braces make an array holding one object. dump() escapes control characters, so
    // the body stays valid JSON and the parser gets the raw bytes back as string values. The port
    // is always a good one, leaving the UUID and the address to decide.
    nlohmann::json reply{{"edges", {{{"uuid", c.uuid}, {"edge_address_or_hostname", c.address}, {"edge_port", 4433}}}}};
    auto edges = parse_edges_response(reply.dump());
    ASSERT_TRUE(edges) << edges.error().message;
    // A refused element leaves an empty list, but the parse still succeeds.
    EXPECT_EQ(edges->size(), c.warning.empty() ? 1u : 0u);
    if (c.warning.empty()) continue;
    const std::vector<std::string> lines = log.lines();
    // The count matters as much as the text: a line break let through from the forged UUID would
    // make two lines out of one warning.
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0].substr(0, 300);
    // One line: nothing in it starts another or reaches the terminal.
    for (char ch : lines[0]) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20) << int(ch);
  }
}

// A caller can tell "there are no edges" from "the reply is unusable": the first is an empty list,
// the second an error.
TEST(EdgeListReply, empty_list_is_a_success_and_bad_bodies_are_failures) {
  auto empty = parse_edges_response(R"({"edges":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // In turn: no JSON, an array at the top level, the expected key absent, and the key present but
  // holding an object.
  for (const char* body : {"not json", "[]", R"({"edge":[]})", R"({"edges":{}})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_edges_response(body));
  }
}

// These bodies must be refused whole, not element by element. The UUID "e1" alone would merely get
// its edge skipped; it is the number beyond the range of a double, whose largest value is about
// 1.8e308, that makes the reply fail.
TEST(ListReplies, hostile_bodies_are_failures_not_crashes) {
  // 100000 arrays inside one another, enough to exhaust the stack of code that recurses once per
  // level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> bodies = {
      R"({"edges":[)" + deep + "]}",
      R"({"channel_authorizations":[)" + deep + "]}",
      R"({"edges":[{"uuid":"e1","edge_port":1e999}]})",
      R"({"channel_authorizations":[{"protocol":6e667}]})",
  };
  // Both parsers get each body, including those written for the other list.
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_FALSE(parse_edges_response(body));
    EXPECT_FALSE(parse_channel_authorizations_response(body));
  }
}

// One element of a channel-authorization reply, between UUIDs named like uuid() does,
// with further members given as JSON text.
std::string grant(const std::string& channel, const std::string& rest, bool with_resource = true) {
  // Names passed here end up as the last digits of a UUID, so they have to be hexadecimal and at
  // most 12 characters long: "c1" becomes 0000000000c1. `rest` must begin with a comma, because it
  // is appended straight after the last member.
  return R"({"uuid":")" + uuid(channel) + R"(","client":")" + uuid("a") + '"' +
         (with_resource ? R"(,"resource":")" + uuid("b") + '"' : "") + rest + "}";
}

// Ten elements go in and c1 to c4 come out, in the order of the reply; the other six each break
// one rule and leave one warning.
TEST(ChannelAuthorizationListReply, maps_keys_and_ports) {
  CapturedLog log;
  // The last three elements are written out by hand because grant() can only produce well-formed
  // UUIDs.
  auto list = parse_channel_authorizations_response(
      R"({"channel_authorizations":[)" +
      grant("c1", R"(,"protocol":6,"destination_port":22,"channel_name":"ssh","client_end_name":"laptop",)"
                  R"("resource_end_name":"server")") +
      "," + grant("c2", R"(,"protocol":6,"destination_port":0)") + "," +
      grant("c3", R"(,"protocol":1,"destination_port":null,"channel_name":5)") + "," +
      grant("c4", R"(,"protocol":17)") + "," + grant("c5", R"(,"protocol":6,"destination_port":65558)") + "," +
      grant("c6", R"(,"protocol":262)") + "," + grant("c7", R"(,"protocol":6)", false) + "," +
      R"({"uuid":"c8","client":")" + uuid("a") + R"(","resource":")" + uuid("b") + R"(","protocol":6},)" +
      R"({"uuid":")" + uuid("c9") + R"(","client":"a\r\nb","resource":")" + uuid("b") + R"(","protocol":6},)" +
      R"({"uuid":")" + uuid("ca") + R"(","client":")" + uuid("a") + R"(","resource":"b.internal","protocol":6}]})");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 4u);
  const std::string a = uuid("a"), b = uuid("b");
  EXPECT_EQ((*list)[0], (ChannelAuthorization{uuid("c1"), a, b, 6, 22, "ssh", "laptop", "server"}));
  // A destination port of 0 is read as no port at all.
  EXPECT_EQ((*list)[1], (ChannelAuthorization{uuid("c2"), a, b, 6, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // A null port also means none, and a channel name that is not a string is dropped without
  // costing the element its place.
  EXPECT_EQ((*list)[2], (ChannelAuthorization{uuid("c3"), a, b, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ((*list)[3].channel_uuid, uuid("c4"));
  const std::string skipping = "[BASE WEBTRANSPORT] [WARN] [---] Skipping channel authorization ";
  // Out-of-range numbers never wrap into another port or protocol.
  EXPECT_TRUE(log.contains_line(skipping + uuid("c5") + ": `destination_port` 65558 is out of range")) << log.text();
  // 262 is 256 + 6, so cut to eight bits it would pass for protocol 6. In the same way 65558 above
  // is 65536 + 22 and would turn into port 22.
  EXPECT_TRUE(log.contains_line(skipping + uuid("c6") + ": `protocol` 262 is out of range"));
  EXPECT_TRUE(log.contains_line(skipping + uuid("c7") + ": `resource` is missing or not a string"));
  // The channel UUID goes into control requests, the end UUIDs become DNS and TLS names.
  EXPECT_TRUE(log.contains_line(skipping + "c8: `uuid` is not a UUID"));
  EXPECT_TRUE(log.contains_line(skipping + uuid("c9") + ": `client` is not a UUID"));
  EXPECT_TRUE(log.contains_line(skipping + uuid("ca") + ": `resource` is not a UUID"));
}

// The parsed result turns port 0 into no port, as the test above shows; the log keeps the two
// apart as Some(0) and None, so it still tells what the server sent.
TEST(ChannelAuthorizationListReply, debug_lines_show_ports_as_received) {
  // At level 1 the DEBUG lines are written. The setting is shared by the whole process, so it is
  // put to 2 again as soon as the parser has run.
  level_setting(LogArea::BaseWebTransport) = 1;
  CapturedLog log;
  (void)parse_channel_authorizations_response(R"({"channel_authorizations":[)" +
                                              grant("c", R"(,"protocol":6,"destination_port":0)") + "," +
                                              grant("d", R"(,"protocol":1)") + "]}");
  level_setting(LogArea::BaseWebTransport) = 2;
  const std::string ends = "Initiator End UUID: " + uuid("a") + ", Responder End UUID: " + uuid("b");
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [DEBUG] [---] Channel Authorization - Channel UUID: " + uuid("c") +
                                ", " + ends + ", Protocol: 6, Destination Port: Some(0)"))
      << log.text();
  EXPECT_TRUE(log.contains_line("[BASE WEBTRANSPORT] [DEBUG] [---] Channel Authorization - Channel UUID: " + uuid("d") +
                                ", " + ends + ", Protocol: 1, Destination Port: None"));
}

// Every text from the lists reaches a log line cut short: whether in a field the line
// shows, in the reason an element is skipped or in the element itself.
TEST(ListReplies, texts_of_100_kb_make_no_long_log_lines) {
  // 102400 bytes. The mark left by a cut gives the full size, and the whole reply is only slightly
  // longer than this text, so both sizes begin with "10"; that is what the search at the end of
  // the loop relies on.
  const std::string big(100 * 1024, 'S');
  struct Case {
    std::string name;
    bool edges;  // else channel authorizations
    std::string body;
  };
  const std::string port = R"(,"edge_port":4433)";
  // The long text sits in elements that are kept, such as the one with a long channel name, and in
  // elements that are skipped, such as the one with a long UUID, because the two reach the log by
  // different lines.
  const std::vector<Case> cases = {
      {"an edge that is a string", true, R"({"edges":[")" + big + R"("]})"},
      {"an edge's uuid", true, R"({"edges":[{"uuid":")" + big + R"(","edge_address_or_hostname":"h")" + port + "}]}"},
      {"an edge's name", true,
       R"({"edges":[{"uuid":")" + uuid("e1") + R"(","edge_name":")" + big + R"(","edge_address_or_hostname":"h")" + port +
           "}]}"},
      {"an edge's address", true,
       R"({"edges":[{"uuid":")" + uuid("e1") + R"(","edge_address_or_hostname":")" + big + '"' + port + "}]}"},
      {"an edge's port", true,
       R"({"edges":[{"uuid":")" + uuid("e1") + R"(","edge_address_or_hostname":"h","edge_port":")" + big + R"("}]})"},
      {"an authorization that is a string", false, R"({"channel_authorizations":[")" + big + R"("]})"},
      {"a channel name", false,
       R"({"channel_authorizations":[)" + grant("c1", R"(,"protocol":6,"channel_name":")" + big + '"') + "]}"},
      {"an end name", false,
       R"({"channel_authorizations":[)" + grant("c1", R"(,"protocol":6,"client_end_name":")" + big + '"') + "]}"},
      {"a client", false,
       R"({"channel_authorizations":[{"uuid":")" + uuid("c1") + R"(","client":")" + big + R"(","resource":")" +
           uuid("b") + R"(","protocol":6}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With debugging on, the lines that show the reply itself are measured too, not just the
    // warnings.
    DebugLogging debug;
    CapturedLog log;
    if (c.edges) {
      // One unusable element, even one that is a bare string, must not fail the reply.
      ASSERT_TRUE(parse_edges_response(c.body));
    } else {
      ASSERT_TRUE(parse_channel_authorizations_response(c.body));
    }
    // Without any lines the loop below would check nothing and still pass.
    ASSERT_FALSE(log.lines().empty());
    for (const auto& line : log.lines()) {
      // The limit leaves room for several cut texts in one line. On a failure just the first 300
      // characters are printed.
      EXPECT_LT(line.size(), 2048u) << line.substr(0, 300);
    }
    // Cut where it stands: in its field, or in the whole reply a DEBUG line shows.
    EXPECT_NE(log.text().find("... (10"), std::string::npos) << "the text is shown, cut";
  }
}

// Two lists are equal if they hold the same elements with the same contents, so a server that
// merely lists them in another order has changed nothing.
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
  // Here b moves, but a still stands before a_other on both sides. Ordering each list by UUID
  // without disturbing ties gives a, a_other, b twice.
  EXPECT_TRUE(edges_equal({a, a_other, b}, {b, a, a_other}));

  ChannelAuthorization x{"x", "i", "r", 6, 80, std::nullopt, std::nullopt, std::nullopt};
  ChannelAuthorization y{"y", "i", "r", 17, 53, std::nullopt, std::nullopt, std::nullopt};
  ChannelAuthorization x_named = x;
  x_named.channel_name = "web";
  EXPECT_TRUE(channel_authorizations_equal({x, y}, {y, x}));
  // A new channel name alone makes the lists differ, although the UUID, the ends, the protocol and
  // the port are the same.
  EXPECT_FALSE(channel_authorizations_equal({x}, {x_named}));
}

TEST(EdgeInfoJson, round_trip_and_read_forms) {
  EdgeInfo e{"u", "https://u:443", "10.0.0.1", 443};
  // The text is compared exactly, so the order of the keys counts. A plain nlohmann::json object
  // would sort them and put `edge_address_or_hostname` first.
  EXPECT_EQ(to_json(e).dump(), R"({"uuid":"u","edge_endpoint":"https://u:443","edge_address_or_hostname":"10.0.0.1","edge_port":443})");
  // Parsing into a plain nlohmann::json loses that order, so reading has to go by key.
  EXPECT_EQ(*edge_info_from_json(nlohmann::json::parse(to_json(e).dump())), e);
  // The second accepted form is an array, where position decides: UUID, endpoint, address, port.
  EXPECT_EQ(*edge_info_from_json(nlohmann::json::parse(R"(["u","https://u:443","10.0.0.1",443])")), e);
  EXPECT_NE(edge_info_from_json(nlohmann::json::parse(R"(["u"])")).error().message.find("struct EdgeInfo with 4 elements"),
            std::string::npos);
  // Three fields are missing here; the message names the first of them.
  EXPECT_EQ(edge_info_from_json(nlohmann::json::parse(R"({"uuid":"u"})")).error().message, "missing field `edge_endpoint`");
  // 65536 is one above the largest port and would become 0 if it were cut to 16 bits.
  EXPECT_FALSE(edge_info_from_json(nlohmann::json::parse(R"(["u","e","h",65536])")));
  EXPECT_EQ(to_debug_string(e),
            "EdgeInfo { uuid: \"u\", edge_endpoint: \"https://u:443\", edge_address_or_hostname: \"10.0.0.1\", edge_port: 443 }");
}

}  // namespace
}  // namespace bm::agent
