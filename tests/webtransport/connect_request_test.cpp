/*
 * Tests how a session request is built and read: from URL to header fields, through QPACK to
 * bytes, and back to the parsed request or answer status. Fixed byte strings pin the encoding that
 * peers see, while the round trip shows that both directions agree. The refusal tests change one
 * thing at a time in otherwise valid input where they can, so that a failure points to a single
 * rule.
 */
#include "webtransport/connect_request.h"

#include <gtest/gtest.h>

#include "webtransport/support/hex.h"

namespace bm::webtransport {
namespace {

using test::hex;
using test::to_hex;

TEST(Qpack, the_answer_browsers_accept_is_status_200_from_the_static_table) {
  auto encoded = encode_header_fields(response_fields(200));
  ASSERT_TRUE(encoded) << encoded.error().message;
  // The first two bytes are the section prefix, with no dynamic table in use. d9 is binary 11
  // 011001: an indexed field of the static table, entry 25, which is :status 200.
  EXPECT_EQ(to_hex(*encoded), "00 00 d9");
  auto decoded = decode_header_fields(hex("00 00 d9"));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(parse_response_status(*decoded), 200);
}

TEST(Qpack, request_fields_survive_a_round_trip_in_order) {
  auto url = parse_session_url("https://1b4e28ba-2fa1-11d2-883f-0016d3cca427:4433/session?x=1");
  ASSERT_TRUE(url);
  const HeaderFields fields = connect_request_fields(*url, "https://example.test");
  auto encoded = encode_header_fields(fields);
  ASSERT_TRUE(encoded);
  auto decoded = decode_header_fields(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Equality covers names, values and order.
  EXPECT_EQ(*decoded, fields);
}

TEST(Qpack, refuses_sections_it_cannot_decode) {
  struct Case {
    const char* name;
    const char* section;
  };
  // 02 in front demands dynamic table entries, of which there are none. In the second case 27
  // fills its three length bits with 7 and 03 adds 3, so a name of 10 bytes is announced but only
  // one follows. The empty section lacks even its two-byte prefix.
  const Case cases[] = {
      {"dynamic table reference", "02 00 80"},
      {"truncated literal", "00 00 27 03 61"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_header_fields(hex(c.section))) << c.name;
}

TEST(ConnectRequest, fields_are_those_a_browser_sends) {
  auto url = parse_session_url("https://edge.test:4433/wt");
  ASSERT_TRUE(url);
  const HeaderFields want{{":scheme", "https"},
                         {":method", "CONNECT"},
                         {":authority", "edge.test:4433"},
                         {":path", "/wt"},
                         {":protocol", "webtransport"},
                         {"sec-webtransport-http3-draft02", "1"},
                         {"origin", "https://page.test"}};
  EXPECT_EQ(connect_request_fields(*url, "https://page.test"), want);
}

TEST(ConnectRequest, server_accepts_only_a_webtransport_extended_connect) {
  auto url = parse_session_url("https://edge.test/wt");
  ASSERT_TRUE(url);
  // This request is accepted first, which shows that each refusal below comes from the one changed
  // field.
  const HeaderFields good = connect_request_fields(*url, "https://page.test");
  auto info = parse_connect_request(good);
  ASSERT_TRUE(info) << info.error().message;
  // The URL names no port; the authority still carries the https default, 443.
  EXPECT_EQ(info->authority, "edge.test:443");
  EXPECT_EQ(info->path, "/wt");
  EXPECT_EQ(info->origin, "https://page.test");

  struct Case {
    const char* name;
    std::string field;
    std::string value;  // empty: the field is removed
  };
  const Case cases[] = {
      {"plain GET", ":method", "GET"},
      {"other protocol", ":protocol", "websocket"},
      {"no protocol", ":protocol", ""},
      {"http scheme", ":scheme", "http"},
      {"no authority", ":authority", ""},
      {"no path", ":path", ""},
  };
  for (const auto& c : cases) {
    // Copies the good request, replacing the case's field in its place or leaving it out when the
    // value is empty. For "no path" that gives a request with everything but :path.
    HeaderFields fields;
    for (const auto& f : good) {
      if (f.name != c.field) fields.push_back(f);
      else if (!c.value.empty()) fields.push_back({f.name, c.value});
    }
    EXPECT_FALSE(parse_connect_request(fields)) << c.name;
  }
}

TEST(ConnectRequest, answer_status_must_be_three_digits) {
  EXPECT_EQ(parse_response_status({{":status", "404"}}), 404);
  // Empty, one digit short, one digit long, and the right length with a letter inside.
  for (const char* bad : {"", "20", "2000", "2x0"}) {
    EXPECT_FALSE(parse_response_status({{":status", bad}})) << bad;
  }
  // Here the field is missing altogether, which must fail just as a bad value does.
  EXPECT_FALSE(parse_response_status({{"server", "x"}}));
}

TEST(SessionUrl, reads_host_port_and_path) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* path;
    const char* authority;
  };
  // The fragment after # is dropped and the query stays part of the path. A query straight after
  // the host gets a "/" in front, so "?q" becomes "/?q". Brackets around an IPv6 address are
  // removed from host, but authority() puts them back to keep the port apart.
  const Case cases[] = {
      {"https://edge.test", "edge.test", 443, "/", "edge.test:443"},
      {"https://edge.test:4433/a/b?c=d#frag", "edge.test", 4433, "/a/b?c=d", "edge.test:4433"},
      {"https://127.0.0.1:9/", "127.0.0.1", 9, "/", "127.0.0.1:9"},
      {"https://[::1]:8443/x", "::1", 8443, "/x", "[::1]:8443"},
      {"https://edge.test?q", "edge.test", 443, "/?q", "edge.test:443"},
  };
  for (const auto& c : cases) {
    auto url = parse_session_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().message;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->path, c.path) << c.url;
    EXPECT_EQ(url->authority(), c.authority) << c.url;
  }
}

TEST(SessionUrl, refuses_what_is_no_https_address) {
  // Port 0 and 65536 lie just outside the valid range of 1 to 65535, and 44a must not be read as
  // 44. The others lack the https scheme, a host or a closing bracket, or carry a user name.
  for (const char* url : {"http://edge.test/", "edge.test:443", "https://", "https://:443/", "https://edge.test:0/",
                          "https://edge.test:65536/", "https://edge.test:44a/", "https://[::1/",
                          "https://user@edge.test/"}) {
    EXPECT_FALSE(parse_session_url(url)) << url;
  }
}

}  // namespace
}  // namespace bm::webtransport
