#pragma once
// The two halves of the DNS answer, as plain functions over bytes: reading the question
// name of a captured query and building the whole IPv4/UDP reply packet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ipv4.h"

namespace bm::agent {

// Longest name on the wire (labels with their length bytes and the final zero).
inline constexpr std::size_t kDnsMaximumNameBytes = 255;

struct DnsName {
  std::string name;          // the labels joined with "."
  std::size_t question_end;  // past QTYPE and QCLASS; may lie beyond the packet
};

// Reads length-prefixed labels from start up to a zero byte or the packet's end. Length
// bytes are plain lengths (no compression). No name for a label that runs past the
// packet, a label that is not UTF-8, or a name longer than 255 bytes on the wire.
std::optional<DnsName> parse_dns_name(std::span<const std::uint8_t> packet, std::size_t start);

// Addresses and ports of the query; the reply goes the other way.
struct DnsQueryRoute {
  Ipv4Address source;
  Ipv4Address destination;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
};

// Response codes the responder gives.
inline constexpr std::uint8_t kDnsNoError = 0;
inline constexpr std::uint8_t kDnsRefused = 5;  // not a name of ours: the resolver asks its next server

// QTYPE of an A question, and of a question for any type.
inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAny = 255;

// The reply packet: IPv4 header (checksummed), UDP header (checksum left 0 for the
// injection), the query's identifier, flags 0x8180 with rcode, the question as given and,
// when address is given, one A answer (name pointer 0xC00C, TTL 60) with it; without an
// address there is no answer (with kDnsNoError: the name exists but has no such record).
// question holds at most 259 bytes.
// What a TCP reset answers: the segment's addresses, ports, numbers and flags.
struct TcpSegment {
  DnsQueryRoute route;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledged = 0;
  std::uint8_t flags = 0;
  std::size_t data_length = 0;
};

// The reset a closed port sends for the segment (RFC 9293 3.10.7.1): from the segment's
// destination to its source; none for a reset.
std::optional<std::vector<std::uint8_t>> compose_tcp_reset(const TcpSegment& segment);

std::vector<std::uint8_t> compose_response(std::uint16_t identifier, std::span<const std::uint8_t> question,
                                           std::optional<Ipv4Address> address, const DnsQueryRoute& query,
                                           std::uint8_t rcode = kDnsNoError);

}  // namespace bm::agent
