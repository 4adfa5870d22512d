/*
 * Exercises the two steps that prepare an IPv4 packet for the loopback device:
 * rewrite_for_loopback() replaces the destination in place and keeps the checksums valid, then
 * LoopbackPieces cuts a packet that is too large into fragments. Packets come from the builder
 * helpers and are judged by their checksums and by fields at fixed offsets. For the fragment
 * cases, fragment_by_hand() makes packets that arrive already split, and reassemble() joins the
 * results so that they can be checked as one datagram.
 */
#include "agent/packet/loopback_rewrite.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/packet_builder.h"

namespace bm::agent {
namespace {

using namespace test;

const Ipv4Address kLoopback{{127, 0, 0, 1}};
const Bytes kOptions = {0x94, 0x04, 0x00, 0x00};  // router alert: header of 24 bytes

// Works on its own copy, so the caller's packet remains as the "before" to compare with.
Bytes rewritten(Bytes p) {
  rewrite_for_loopback(p, kLoopback);
  return p;
}

// Bytes 16 to 19 of an IPv4 header are the destination; the packet must hold at least 20 bytes.
bool to_loopback(const Bytes& p) { return p[16] == 127 && p[17] == 0 && p[18] == 0 && p[19] == 1; }

TEST(LoopbackRewrite, whole_datagrams_get_valid_checksums) {
  struct Case {
    std::string name;
    Bytes packet;
  };
  const std::vector<Case> cases = {
      {"UDP", ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(4000, 53, text("hello")))},
      {"UDP with an odd payload", ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(4000, 53, filler(1001)))},
      {"UDP after options", ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(4000, 53, text("hi")), kOptions)},
      {"TCP", ipv4(6, {172, 21, 0, 2}, {10, 1, 2, 3}, tcp(4000, 80, 0x18, filler(77)))},
      {"TCP after options", ipv4(6, {172, 21, 0, 2}, {10, 1, 2, 3}, tcp(4000, 80, 0x02), kOptions)},
  };
  for (const auto& c : cases) {
    Bytes p = rewritten(c.packet);
    const std::size_t h = header_bytes(p);
    EXPECT_TRUE(to_loopback(p)) << c.name;
    EXPECT_TRUE(header_checksum_valid(p)) << c.name;
    // The pseudo header needs the transport length. UDP carries it at offset 4 of its own header;
    // TCP has no such field, so it is what follows the IPv4 header. For "hi" after options h is 24
    // and the UDP length 8 + 2 = 10.
    std::uint16_t pseudo_length = p[9] == 17 ? be16(p, h + 4) : static_cast<std::uint16_t>(p.size() - h);
    EXPECT_TRUE(transport_checksum_valid(p, pseudo_length)) << c.name;
    // Bytes 12 to 15 are the source, which must stay: replies are sent to it.
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), Bytes(c.packet.begin() + 12, c.packet.begin() + 16)) << c.name;
  }
}

TEST(LoopbackRewrite, icmp_checksum_does_not_cover_the_addresses) {
  Bytes reply = ipv4(1, {172, 21, 0, 2}, {10, 1, 2, 3}, icmp(0, filler(56)));
  ASSERT_EQ(reply.size(), 84u);
  Bytes p = rewritten(reply);
  EXPECT_TRUE(to_loopback(p));
  // Offset 22 is the ICMP checksum, 2 bytes after a header of 20. It has no pseudo header, so
  // adjusting it for the new address would make it wrong.
  EXPECT_EQ(be16(p, 22), be16(reply, 22));
  EXPECT_TRUE(icmp_checksum_valid(p));
}

TEST(LoopbackRewrite, short_packets_keep_their_transport_bytes) {
  struct Case {
    std::string name;
    Bytes packet;
    std::size_t length;
    bool header_rewritten;
  };
  // The header is rewritten only when all of it is there. 19 bytes is below the minimum of 20, and
  // 40 bytes of options announce a header of 60 in a packet of 30. The other two have a whole IPv4
  // header but miss the last byte of their transport header, 7 of 8 for UDP and 19 of 20 for TCP.
  const std::vector<Case> cases = {
      {"19 bytes", ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(1, 2, {})), 19, false},
      {"UDP of 27 bytes", ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(1, 2, {})), 27, true},
      {"TCP of 39 bytes", ipv4(6, {172, 21, 0, 2}, {10, 1, 2, 3}, tcp(1, 2, 0)), 39, true},
      {"header length past the end", ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(1, 2, {}), Bytes(40, 1)), 30,
       false},
  };
  for (const auto& c : cases) {
    Bytes original(c.packet.begin(), c.packet.begin() + static_cast<std::ptrdiff_t>(c.length));
    Bytes p = rewritten(original);
    // For the packet of 19 bytes this stops at its end, so the comparison is between two empty
    // ranges.
    const auto after_header = static_cast<std::ptrdiff_t>(std::min<std::size_t>(20, c.length));
    EXPECT_EQ(Bytes(p.begin() + after_header, p.end()), Bytes(original.begin() + after_header, original.end()))
        << c.name;
    if (c.header_rewritten) {
      EXPECT_TRUE(to_loopback(p)) << c.name;
      EXPECT_TRUE(header_checksum_valid(p)) << c.name;
    } else {
      EXPECT_EQ(p, original) << c.name;
    }
  }
}

TEST(LoopbackRewrite, computed_udp_zero_is_sent_as_all_ones) {
  // One payload word among all 65,536 makes the computed checksum zero, which on the wire
  // would mean "no checksum"; every datagram must leave with a non-zero, valid one.
  int all_ones = 0;
  for (std::uint32_t w = 0; w <= 0xFFFF; ++w) {
    Bytes r = rewritten(ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3},
                             udp(4000, 53, {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)})));
    ASSERT_NE(be16(r, 26), 0) << w;
    ASSERT_TRUE(transport_checksum_valid(r, 10)) << w;
    // A sum over non-zero data never folds to 0, so its complement is never 0xFFFF by itself. That
    // value appears only where a computed zero was replaced, which makes counting it count the
    // replacements.
    if (be16(r, 26) == 0xFFFF) ++all_ones;
  }
  EXPECT_EQ(all_ones, 1);
}

// Cuts a datagram into fragments the way a sending host would, each fragment with its
// own header copy.
std::vector<Bytes> fragment_by_hand(const Bytes& datagram, std::size_t piece) {
  std::vector<Bytes> out;
  const std::size_t h = header_bytes(datagram);
  // The piece size must be a multiple of 8, because the offset field counts units of 8 bytes. With
  // 3,009 bytes after the header and pieces of 1,000, the lengths are 1,000, 1,000, 1,000 and 9.
  for (std::size_t off = 0; h + off < datagram.size(); off += piece) {
    std::size_t len = std::min(piece, datagram.size() - h - off);
    Bytes f(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(h));
    f.insert(f.end(), datagram.begin() + static_cast<std::ptrdiff_t>(h + off),
             datagram.begin() + static_cast<std::ptrdiff_t>(h + off + len));
    put16(f, 2, static_cast<std::uint32_t>(f.size()));
    // 0x2000 says that more fragments follow and is left out on the last one. The second piece of
    // 1,000 gets 0x2000 | 125. The header checksum stays as copied, so reassemble() accepts these
    // fragments only after a rewrite.
    put16(f, 6, static_cast<std::uint32_t>((h + off + len < datagram.size() ? 0x2000 : 0) | off / 8));
    out.push_back(f);
  }
  return out;
}

// Joins fragments by offset; checks every header on the way.
Bytes reassemble(const std::vector<Bytes>& fragments) {
  std::map<std::size_t, Bytes> pieces;
  for (const Bytes& f : fragments) {
    EXPECT_TRUE(header_checksum_valid(f));
    EXPECT_EQ(be16(f, 2), f.size());
    EXPECT_EQ(be16(f, 6) & 0x4000, 0) << "don't-fragment must be clear";
    // The low 13 bits hold the offset in units of 8 bytes, so 125 means byte 1,000. The map sorts
    // the pieces by it.
    pieces[(be16(f, 6) & 0x1FFF) * 8u] = Bytes(f.begin() + static_cast<std::ptrdiff_t>(header_bytes(f)), f.end());
  }
  Bytes whole(fragments.front().begin(), fragments.front().begin() + static_cast<std::ptrdiff_t>(header_bytes(fragments.front())));
  std::size_t expected = 0;
  for (const auto& [offset, payload] : pieces) {
    // A gap or an overlap shows here as an offset that differs from the bytes joined so far.
    EXPECT_EQ(offset, expected);
    whole.insert(whole.end(), payload.begin(), payload.end());
    expected += payload.size();
  }
  EXPECT_EQ(be16(fragments.back(), 6) & 0x2000, 0) << "last fragment without more-fragments";
  // Length and flags are those of a whole datagram again, but the header checksum is not
  // recomputed; on the result, check only the transport checksum.
  put16(whole, 2, static_cast<std::uint32_t>(whole.size()));
  put16(whole, 6, 0);
  return whole;
}

TEST(LoopbackRewrite, fragments_of_a_datagram_reassemble_with_a_valid_checksum) {
  Bytes datagram = ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(4000, 9, filler(3001)));
  // The first fragment holds the UDP checksum but not all the data it covers, so the rewrite can
  // only correct it for the changed address. The result is valid only if the checksum was valid
  // before.
  rewrite_for_loopback(datagram, Ipv4Address{{10, 1, 2, 3}});  // a valid checksum to the old address
  std::vector<Bytes> fragments = fragment_by_hand(datagram, 1000);
  ASSERT_EQ(fragments.size(), 4u);
  Bytes later_before = fragments[2];
  for (Bytes& f : fragments) rewrite_for_loopback(f, kLoopback);
  EXPECT_EQ(Bytes(fragments[2].begin() + 20, fragments[2].end()), Bytes(later_before.begin() + 20, later_before.end()))
      << "a later fragment's payload is not transport data";
  Bytes whole = reassemble(fragments);
  EXPECT_TRUE(to_loopback(whole));
  EXPECT_TRUE(transport_checksum_valid(whole, be16(whole, 24)));
}

// Copies each head and body together, since the pieces refer to the cut, which ends with this
// function, and to the packet.
std::vector<Bytes> pieces_of(const Bytes& packet) {
  LoopbackPieces cut;
  cut.cut(packet, kLargestLoopbackWrite);
  std::vector<Bytes> out;
  for (const platform::GatheredPacket& piece : cut.pieces()) {
    Bytes& bytes = out.emplace_back(piece.head.begin(), piece.head.end());
    bytes.insert(bytes.end(), piece.body.begin(), piece.body.end());
  }
  return out;
}

TEST(LoopbackRewrite, large_packets_are_cut_into_fragments) {
  struct Case {
    std::string name;
    Bytes packet;
    std::vector<std::size_t> sizes;
    std::vector<std::uint16_t> flags_and_offsets;
  };
  auto udp_of = [](std::size_t total, const Bytes& options = {}) {
    // The filler is sized so that the whole packet, with both headers and the options, comes to
    // total bytes.
    return ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(4000, 9, filler(total - 28 - options.size())), options);
  };
  Bytes dont_fragment = udp_of(16301);
  put16(dont_fragment, 6, 0x4000);
  // A piece of 16,300 bytes carries 16,280 after its header, and 16,280 / 8 = 2,035 is the next
  // offset. For 40,000 bytes the 39,980 after the header split into 16,280, 16,280 and 7,420, and
  // the last piece is 7,440 with its own header.
  const std::vector<Case> cases = {
      {"16,300 bytes in one piece", udp_of(16300), {16300}, {0}},
      {"16,301 bytes", udp_of(16301), {16300, 21}, {0x2000, 2035}},
      {"don't-fragment is cleared", dont_fragment, {16300, 21}, {0x2000, 2035}},
      {"40,000 bytes", udp_of(40000), {16300, 16300, 7440}, {0x2000, 0x2000 | 2035, 4070}},
      // 16,276 payload bytes is not a multiple of 8: pieces of 16,272 keep offsets exact.
      {"after options", udp_of(20000, kOptions), {16296, 3728}, {0x2000, 2034}},
  };
  for (const auto& c : cases) {
    Bytes p = rewritten(c.packet);
    std::vector<Bytes> pieces = pieces_of(p);
    std::vector<std::size_t> sizes;
    std::vector<std::uint16_t> flags;
    for (const Bytes& f : pieces) {
      sizes.push_back(f.size());
      flags.push_back(be16(f, 6));
      // The receiver matches fragments by this field, so every piece has to repeat it.
      EXPECT_EQ(be16(f, 4), 0x1234) << c.name << ": identification kept";
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(flags, c.flags_and_offsets) << c.name;
    if (pieces.size() > 1) {
      Bytes whole = reassemble(pieces);
      EXPECT_EQ(Bytes(whole.begin() + 20, whole.end()), Bytes(p.begin() + 20, p.end())) << c.name;
    }
  }
}

TEST(LoopbackRewrite, a_large_fragment_keeps_its_place_in_the_datagram) {
  Bytes datagram = ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(4000, 9, filler(50000)));
  std::vector<Bytes> fragments = fragment_by_hand(datagram, 20000);
  ASSERT_EQ(fragments.size(), 3u);
  std::vector<std::uint16_t> flags;
  // The middle fragment has 20,000 bytes after its header and is cut into 16,280 and 3,720. The
  // second offset is 2,500 + 2,035 = 4,535.
  for (const Bytes& f : pieces_of(fragments[1])) flags.push_back(be16(f, 6));
  // Offsets continue from 20,000 / 8; the last piece still says more fragments follow.
  EXPECT_EQ(flags, (std::vector<std::uint16_t>{0x2000 | 2500, 0x2000 | 4535}));
}

TEST(LoopbackRewrite, fragments_carry_slices_of_the_packet_and_a_reused_cut_forgets_the_last_packet) {
  Bytes big = rewritten(ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(4000, 9, filler(40000))));
  Bytes small = rewritten(ipv4(17, {172, 21, 0, 2}, {10, 1, 2, 3}, udp(4000, 9, filler(10))));
  LoopbackPieces cut;
  cut.cut(big, kLargestLoopbackWrite);
  ASSERT_EQ(cut.pieces().size(), 3u);
  for (const platform::GatheredPacket& piece : cut.pieces()) {
    EXPECT_EQ(piece.head.size(), 20u);
    // The bodies point into the packet, so it must outlive the pieces; only the 20-byte heads lie
    // elsewhere.
    EXPECT_TRUE(piece.body.data() >= big.data() && piece.body.data() + piece.body.size() <= big.data() + big.size())
        << "the payload is not copied";
  }
  cut.cut(small, kLargestLoopbackWrite);
  ASSERT_EQ(cut.pieces().size(), 1u);
  // A packet that fits is passed on as it is: the head spans all of it and no header is copied.
  EXPECT_EQ(cut.pieces()[0].head.data(), small.data());
  EXPECT_EQ(cut.pieces()[0].head.size(), small.size());
  EXPECT_TRUE(cut.pieces()[0].body.empty());
}

}  // namespace
}  // namespace bm::agent
