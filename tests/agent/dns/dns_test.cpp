/*
 * Tests the DNS responder from name parsing up to whole IPv4 packets. The helpers build a query
 * from the inside out: labels, question, DNS message, then UDP and IPv4 around it. handle_query
 * takes such a packet and gives back a complete reply packet, or nothing when the question cannot
 * be read. Further tests cover lookups under resolver domains, the table that copies of a server
 * share, and the resets that answer TCP segments.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/dns/dns_message.h"
#include "agent/dns/dns_server.h"
#include "agent/packet/ipv4_packet.h"
#include "support/packet_builder.h"

namespace bm::agent {
namespace {

using namespace test;

const std::string kUuid = "6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b";

// A name as length-prefixed labels and the closing zero.
Bytes wire_name(const std::vector<std::string>& labels) {
  Bytes out;
  for (const auto& label : labels) {
    // The length goes into one byte. The labels used here have at most 63 characters, the most
    // that DNS allows.
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

Bytes question(const Bytes& name, std::uint16_t qtype = 1) {
  Bytes q = name;
  // Type and class are two bytes each, high byte first; the class is fixed at 1, the Internet
  // class.
  q.insert(q.end(), {static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype), 0, 1});
  return q;
}

// A query from 127.0.0.1:50000 to 172.21.255.254:53 with identifier 0x1234.
Bytes query(const Bytes& question_bytes, const Bytes& options = {}) {
  // The DNS header is 12 bytes long. After 20 bytes of IPv4 and 8 of UDP the question therefore
  // starts at byte 40 when there are no IP options, and the tests below count on that offset.
  Bytes dns = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  dns.insert(dns.end(), question_bytes.begin(), question_bytes.end());
  return ipv4(17, {127, 0, 0, 1}, {172, 21, 255, 254}, udp(50000, 53, dns), options);
}

TEST(DnsName, parses_labels_up_to_the_zero_byte) {
  struct Case {
    std::string name;
    Bytes packet;
    std::size_t start;
    std::optional<std::string> want;
    // Read only where a name is expected; rejected cases leave it at 0.
    std::size_t question_end = 0;
  };
  const Bytes two_labels = wire_name({"ab", "c"});
  Bytes no_zero = {2, 'a', 'b'};
  Bytes bad_utf8 = {2, 0xC3, 0x28, 0};
  Bytes pointer = {0xC0, 0x0C, 0, 1, 0, 1};
  // question_end is the position after the name plus four bytes for type and class: "x" from
  // offset 2 takes three bytes, so 2 + 3 + 4 = 9. It is not limited to the packet: without a zero
  // byte the name stops at 3 and the result is 7, so a caller must compare it with the size. The
  // length limit counts wire bytes: 3 * 64 + 62 + 1 = 255 passes, and one more character makes 256
  // and fails.
  const std::vector<Case> cases = {
      {"two labels", two_labels, 0, "ab.c", two_labels.size() + 4},
      {"from an offset", Bytes{9, 9, 1, 'x', 0}, 2, "x", 9},
      {"start at the end", Bytes{1, 2}, 2, "", 6},
      {"no zero byte before the end", no_zero, 0, "ab", 7},
      {"label past the end", Bytes{5, 'a', 'b'}, 0, std::nullopt},
      {"label not UTF-8", bad_utf8, 0, std::nullopt},
      {"compression pointer", pointer, 0, std::nullopt},
      {"255 bytes on the wire", wire_name({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'),
                                           std::string(61, 'd')}),
       0, std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       259},
      {"256 bytes on the wire", wire_name({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'),
                                           std::string(62, 'd')}),
       0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_dns_name(c.packet, c.start);
    ASSERT_EQ(parsed.has_value(), c.want.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, *c.want) << c.name;
    EXPECT_EQ(parsed->question_end, c.question_end) << c.name;
  }
}

TEST(DnsReply, is_byte_exact) {
  // The lengths follow from the parts: 20 IPv4 + 8 UDP + 12 DNS header + 8 question + 16 answer =
  // 64, or 0x40, and the UDP length is 64 - 20 = 44, or 0x2c. The answer's name, 0xc00c, points
  // back to offset 12 of the DNS message, where the question's name starts. A UDP checksum of zero
  // means none was computed, which IPv4 permits.
  const Bytes golden = {
      0x45, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x0f, 0x98,  // IPv4
      0xac, 0x15, 0xff, 0xfe, 0x7f, 0x00, 0x00, 0x01,                          // from the DNS address
      0x00, 0x35, 0xc3, 0x50, 0x00, 0x2c, 0x00, 0x00,                          // UDP 53 -> 50000
      0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // DNS header
      0x02, 0x65, 0x31, 0x00, 0x00, 0x01, 0x00, 0x01,                          // question "e1" A IN
      0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04,  // answer, TTL 60
      0xac, 0x15, 0x00, 0x07,                                                  // 172.21.0.7
  };
  // The route is given in the query's direction, client first; the reply swaps addresses and
  // ports.
  DnsQueryRoute route{Ipv4Address{{127, 0, 0, 1}}, Ipv4Address{{172, 21, 255, 254}}, 50000, 53};
  EXPECT_EQ(compose_response(0x1234, question(wire_name({"e1"})), Ipv4Address{{172, 21, 0, 7}}, route), golden);

  DnsServer dns;
  dns.add_host_entry("e1", asio::ip::make_address("172.21.0.7"));
  EXPECT_EQ(dns.handle_query(query(question(wire_name({"e1"})))), golden);
  // Four option bytes make the IP header 24 bytes long. The reply still equals golden, so the
  // options are not copied into it.
  const Bytes router_alert = {0x94, 0x04, 0x00, 0x00};
  EXPECT_EQ(dns.handle_query(query(question(wire_name({"e1"})), router_alert)), golden)
      << "a query with IP options is read after its longer header";
}

TEST(DnsServer, answers_names_in_the_table_and_refuses_others) {
  DnsServer dns;
  dns.add_host_entry(kUuid, asio::ip::make_address("172.21.0.3"));
  dns.add_host_entry("v6-end", asio::ip::make_address("fd00::1"));
  // 63 + 1 + 63 + 1 + 63 = 191 characters. With a dot and 61 more the name takes 255 bytes on the
  // wire, with 62 it takes 256. Both names are put in the table, so silence for the longer one
  // comes from its length and not from a failed lookup.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c');
  dns.add_host_entry(long_name + "." + std::string(61, 'd'), asio::ip::make_address("172.21.0.4"));
  dns.add_host_entry(long_name + "." + std::string(62, 'd'), asio::ip::make_address("172.21.0.5"));
  std::string upper = kUuid;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  auto labels_of = [](const std::string& dotted) {
    std::vector<std::string> labels;
    std::size_t from = 0;
    // dot gets its value in the condition, before the body uses it. The text after the last dot is
    // added once the loop has ended.
    for (std::size_t dot; (dot = dotted.find('.', from)) != std::string::npos; from = dot + 1) {
      labels.push_back(dotted.substr(from, dot - from));
    }
    labels.push_back(dotted.substr(from));
    return labels;
  };
  Bytes short_packet = query(question(wire_name({kUuid})));
  // One byte less than the 20 + 8 + 12 bytes of the three headers.
  short_packet.resize(39);
  Bytes missing_class = query(question(wire_name({kUuid})));
  // Cuts off the two class bytes and leaves the type, so the question ends two bytes short.
  missing_class.resize(missing_class.size() - 2);
  Bytes endless = query({});
  // A label of 36 bytes, the length of the UUID, with no closing zero after it and no type or
  // class.
  endless.insert(endless.end(), {36});
  endless.insert(endless.end(), kUuid.begin(), kUuid.end());

  // What a reply must hold: its response code and its A answer, if any.
  struct Reply {
    std::uint8_t rcode;
    std::optional<std::array<std::uint8_t, 4>> answer;
  };
  const Reply answered{kDnsNoError, std::array<std::uint8_t, 4>{172, 21, 0, 3}};
  // No error but no answer tells the client that the name exists without a record of this type. A
  // refusal is kept for names that are not in the table.
  const Reply no_data{kDnsNoError, std::nullopt};
  const Reply refused{kDnsRefused, std::nullopt};
  struct Case {
    std::string name;
    Bytes packet;
    std::optional<Reply> want;  // nothing: no reply at all
  };
  const std::vector<Case> cases = {
      {"end UUID", query(question(wire_name({kUuid}))), answered},
      {"any type", query(question(wire_name({kUuid}), 255)), answered},
      {"AAAA question: the name exists without an IPv6 address", query(question(wire_name({kUuid}), 28)), no_data},
      {"MX question", query(question(wire_name({kUuid}), 15)), no_data},
      {"UUID and a domain", query(question(wire_name({kUuid, "brindlemoors", "internal"}))), refused},
      {"upper-case UUID", query(question(wire_name({upper}))), refused},
      {"unknown name", query(question(wire_name({"nobody"}))), refused},
      {"IPv6 entry", query(question(wire_name({"v6-end"}))), no_data},
      {"39 bytes", short_packet, std::nullopt},
      {"QTYPE and QCLASS missing", missing_class, std::nullopt},
      {"name runs to the end", endless, std::nullopt},
      {"pointer as first length", query(Bytes{0xC0, 0x0C, 0, 1, 0, 1}), std::nullopt},
      {"name of 255 bytes", query(question(wire_name(labels_of(long_name + "." + std::string(61, 'd'))))),
       Reply{kDnsNoError, std::array<std::uint8_t, 4>{172, 21, 0, 4}}},
      {"name of 256 bytes", query(question(wire_name(labels_of(long_name + "." + std::string(62, 'd'))))),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = dns.handle_query(c.packet);
    ASSERT_EQ(reply.has_value(), c.want.has_value()) << c.name;
    if (!reply) continue;
    // What follows the 40 header bytes of the query is its question, which the reply has to repeat
    // unchanged.
    const std::size_t q = c.packet.size() - 40;
    const std::size_t answers = c.want->answer ? 1 : 0;
    // An answer adds 16 bytes: 2 name pointer, 2 type, 2 class, 4 TTL, 2 data length and 4
    // address.
    ASSERT_EQ(reply->size(), 40 + q + 16 * answers) << c.name;
    EXPECT_EQ(be16(*reply, 2), reply->size()) << c.name << ": IPv4 total length";
    EXPECT_EQ(be16(*reply, 24), reply->size() - 20) << c.name << ": UDP length";
    EXPECT_EQ(be16(*reply, 28), 0x1234) << c.name << ": identifier";
    // The low four bits of 0x8180 are zero, so the OR puts the response code there and leaves the
    // flags as they are.
    EXPECT_EQ(be16(*reply, 30), 0x8180 | c.want->rcode) << c.name << ": flags and response code";
    EXPECT_EQ(be16(*reply, 34), answers) << c.name << ": answer count";
    EXPECT_EQ(Bytes(reply->begin() + 40, reply->begin() + 40 + static_cast<std::ptrdiff_t>(q)),
              Bytes(c.packet.begin() + 40, c.packet.end()))
        << c.name << ": question echoed";
    EXPECT_TRUE(header_checksum_valid(*reply)) << c.name;
    if (!c.want->answer) continue;
    // The answer starts at 40 + q with its two-byte name pointer, and the type comes right after
    // it.
    EXPECT_EQ(be16(*reply, 42 + q), 1) << c.name << ": answer type A";
    EXPECT_EQ(Bytes(reply->end() - 4, reply->end()), Bytes(c.want->answer->begin(), c.want->answer->end())) << c.name;
  }
}

TEST(DnsServer, answers_end_uuids_under_the_resolver_domains) {
  DnsServer dns;
  dns.add_host_entry(kUuid, asio::ip::make_address("172.21.0.3"));
  dns.set_resolver_domains({"brindlemoors.internal", "ends.example"});
  struct Case {
    std::string name;
    bool answered;
  };
  // A name resolves bare or with exactly one dot and a configured domain behind it. Letter case is
  // ignored in the domain, although the UUID itself must match as written. An extra label in
  // front, a missing dot and an empty part before the domain all fail.
  const Case cases[] = {
      {kUuid, true},
      {kUuid + ".brindlemoors.internal", true},
      {kUuid + ".Ends.EXAMPLE", true},
      {kUuid + ".other.example", false},
      {"x." + kUuid + ".brindlemoors.internal", false},
      {kUuid + "brindlemoors.internal", false},
      {"brindlemoors.internal", false},
      {".brindlemoors.internal", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dns.resolve(c.name).has_value(), c.answered) << c.name;
}

TEST(DnsServer, later_entries_replace_earlier_ones) {
  DnsServer dns;
  // Copied while the table is still empty. The entry added through the copy is then found through
  // dns, so both work on one table, and the later address replaces the earlier one for the same
  // name.
  DnsServer copy = dns;
  dns.add_host_entry(kUuid, asio::ip::make_address("172.21.0.3"));
  copy.add_host_entry(kUuid, asio::ip::make_address("172.21.0.9"));
  EXPECT_EQ(dns.resolve(kUuid), asio::ip::make_address("172.21.0.9"));
}

// Queries over TCP (resolvers ask ANY over TCP) are refused at once with a reset from
// the responder's address and port, numbered as a closed port answers.
TEST(DnsTcp, a_segment_to_the_responder_is_answered_with_a_reset) {
  struct Case {
    std::string name;
    std::uint8_t flags;
    Bytes payload;
    std::optional<std::uint8_t> reset_flags;  // none: no reply
    std::uint32_t sequence;
    std::uint32_t acknowledgement;
  };
  // A segment without ACK gets a reset with sequence 0 that acknowledges everything it occupied.
  // SYN counts as one, so 0x01020304 becomes 0x01020305, and seven data bytes give 0x0102030b. A
  // segment with ACK gets a plain reset whose sequence number is the acknowledged one, here 0.
  // Answering a reset could make two sides reset each other without end.
  constexpr std::uint8_t kSyn = 0x02, kRst = 0x04, kAck = 0x10, kPsh = 0x08;
  // The builder's segments carry sequence number 0x01020304 and acknowledge 0.
  const std::vector<Case> cases = {
      {"connection request", kSyn, {}, std::uint8_t(kRst | kAck), 0, 0x01020305},
      {"data without an acknowledgement", kPsh, Bytes(7, 1), std::uint8_t(kRst | kAck), 0, 0x0102030b},
      {"acknowledging segment", kAck, {}, kRst, 0, 0},
      {"a reset is not answered", kRst, {}, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    const Bytes segment = ipv4(6, {127, 0, 0, 1}, {172, 21, 255, 254}, tcp(50000, 53, c.flags, c.payload));
    auto reset = DnsServer::refuse_tcp(segment);
    ASSERT_EQ(reset.has_value(), c.reset_flags.has_value()) << c.name;
    if (!reset) continue;
    // 20 bytes of IPv4 and 20 of TCP, with no options and no data.
    ASSERT_EQ(reset->size(), 40u) << c.name;
    // Source and destination address stand at bytes 12 to 19, and they are swapped against the
    // segment.
    EXPECT_EQ(Bytes(reset->begin() + 12, reset->begin() + 20), (Bytes{172, 21, 255, 254, 127, 0, 0, 1})) << c.name;
    EXPECT_EQ(load_be16(*reset, 20), 53) << c.name;
    EXPECT_EQ(load_be16(*reset, 22), 50000) << c.name;
    // Joins two 16-bit halves; the first is widened before the shift so that its bits are kept.
    // The TCP header starts at 20, which puts the sequence number at 24, the acknowledgement at 28
    // and the flags at 33.
    const auto word = [&](std::size_t at) { return std::uint32_t(load_be16(*reset, at)) << 16 | load_be16(*reset, at + 2); };
    EXPECT_EQ(word(24), c.sequence) << c.name;
    EXPECT_EQ(word(28), c.acknowledgement) << c.name;
    EXPECT_EQ((*reset)[33], *c.reset_flags) << c.name;
  }
}

TEST(DnsTcp, only_segments_to_an_address_no_end_has_are_the_responders) {
  DnsServer dns;
  dns.add_host_entry(kUuid, asio::ip::make_address("172.21.0.3"));
  EXPECT_TRUE(dns.is_addressed_to_an_end(ipv4(6, {127, 0, 0, 1}, {172, 21, 0, 3}, tcp(50000, 53, 0x02))));
  EXPECT_FALSE(dns.is_addressed_to_an_end(ipv4(6, {127, 0, 0, 1}, {172, 21, 255, 254}, tcp(50000, 53, 0x02))));
}

}  // namespace
}  // namespace bm::agent
