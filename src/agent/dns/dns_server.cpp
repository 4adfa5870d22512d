/*
 * Answers captured IPv4 DNS queries from a host table kept in memory. A query is bounds-checked,
 * its name parsed and resolved under the table's mutex, and the reply composed after the lock is
 * released. Queries over TCP get a reset built from the segment's own fields, without the table.
 * Since copies of a server share one table, an update through one copy is seen by the others.
 */
#include "agent/dns/dns_server.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "agent/dns/dns_message.h"
#include "agent/packet/ipv4_packet.h"

namespace bm::agent {

namespace {

Ipv4Address address_at(std::span<const std::uint8_t> packet, std::size_t at) {
  return Ipv4Address{{packet[at], packet[at + 1], packet[at + 2], packet[at + 3]}};
}

bool ends_with_domain(std::string_view name, std::string_view domain) {
  // The two extra characters are the dot and at least one character before it: for domain "lan",
  // "a.lan" (5 characters) passes and ".lan" (4) does not. An empty domain matches nothing.
  if (domain.empty() || name.size() < domain.size() + 2) return false;
  std::string_view tail = name.substr(name.size() - domain.size());
  if (name[name.size() - domain.size() - 1] != '.') return false;
  return std::equal(tail.begin(), tail.end(), domain.begin(), domain.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

DnsServer::DnsServer() : table_(std::make_shared<Table>()) {}

void DnsServer::add_host_entry(const std::string& name, const asio::ip::address& address) {
  std::lock_guard lock(table_->mutex);
  table_->hosts.insert_or_assign(name, address);
}

void DnsServer::replace_all(Hosts hosts) {
  std::lock_guard lock(table_->mutex);
  // The old entries move into the parameter, which is destroyed after the lock guard, so freeing a
  // large table does not hold up lookups.
  table_->hosts.swap(hosts);
}

void DnsServer::set_resolver_domains(std::vector<std::string> domains) {
  std::lock_guard lock(table_->mutex);
  table_->domains = std::move(domains);
}

std::optional<asio::ip::address> DnsServer::resolve(const std::string& name) const {
  std::lock_guard lock(table_->mutex);
  // The full name is tried first, so an entry that itself ends in a resolver domain wins over its
  // shortened form.
  if (auto found = table_->hosts.find(name); found != table_->hosts.end()) return found->second;
  for (const auto& domain : table_->domains) {
    if (!ends_with_domain(name, domain)) continue;
    // Cuts the domain and its dot: "a.lan" with "lan" keeps 5 - 3 - 1 = 1 character, "a". A miss
    // goes on to the next domain, since several may fit: "a.b.lan" gives "a.b" under "lan" but "a"
    // under "b.lan".
    auto found = table_->hosts.find(name.substr(0, name.size() - domain.size() - 1));
    if (found != table_->hosts.end()) return found->second;
  }
  return std::nullopt;
}

bool DnsServer::is_addressed_to_an_end(std::span<const std::uint8_t> packet) const {
  if (packet.size() < kIpv4MinimumHeader) return false;
  // Bytes 16 to 19 of an IPv4 header are the destination; an IPv6 entry in the table compares
  // unequal to it.
  const asio::ip::address destination(asio::ip::address_v4(address_at(packet, 16).to_uint32()));
  std::lock_guard lock(table_->mutex);
  return std::ranges::any_of(table_->hosts, [&](const auto& host) { return host.second == destination; });
}

std::optional<std::vector<std::uint8_t>> DnsServer::refuse_tcp(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4MinimumHeader) return std::nullopt;
  const std::size_t tcp = ipv4_header_length(packet);
  // The header length comes from the packet itself, so it is checked against the 20-byte minimum,
  // and a whole basic TCP header must follow it before the fixed offsets below are read.
  if (tcp < kIpv4MinimumHeader || packet.size() < tcp + 20) return std::nullopt;
  const TcpSegment segment{
      .route = {address_at(packet, 12), address_at(packet, 16), load_be16(packet, tcp), load_be16(packet, tcp + 2)},
      .sequence = static_cast<std::uint32_t>(load_be16(packet, tcp + 4)) << 16 | load_be16(packet, tcp + 6),
      .acknowledged = static_cast<std::uint32_t>(load_be16(packet, tcp + 8)) << 16 | load_be16(packet, tcp + 10),
      .flags = packet[tcp + 13],
      .data_length = packet.size() - std::min(packet.size(), tcp + (packet[tcp + 12] >> 4) * 4u),
  };
  return compose_tcp_reset(segment);
}

std::optional<std::vector<std::uint8_t>> DnsServer::handle_query(std::span<const std::uint8_t> packet) const {
  if (packet.size() < kIpv4MinimumHeader) return std::nullopt;
  // The UDP header and the DNS message follow the IP header, whatever its length.
  const std::size_t udp = ipv4_header_length(packet);
  // Skips the 8-byte UDP header and the 12-byte DNS header: with a 20-byte IP header the question
  // starts at byte 40.
  const std::size_t question = udp + 20;
  if (udp < kIpv4MinimumHeader || packet.size() < question) return std::nullopt;
  auto name = parse_dns_name(packet, question);
  if (!name || name->question_end > packet.size()) return std::nullopt;

  // A name we do not serve is refused at once, so the resolver asks its next server
  // instead of waiting out its time-out; a name we serve has only an IPv4 address.
  std::optional<Ipv4Address> answer;
  // Stays in force for a served name asked for another type, so the client gets an empty answer
  // rather than a refusal.
  std::uint8_t rcode = kDnsNoError;
  auto address = resolve(name->name);
  // A question ends with its type and class, two bytes each, so the type starts four bytes before
  // the end.
  const std::uint16_t qtype = load_be16(packet, name->question_end - 4);
  if (!address) {
    rcode = kDnsRefused;
  } else if (address->is_v4() && (qtype == kDnsTypeA || qtype == kDnsTypeAny)) {
    auto v4 = address->to_v4().to_bytes();
    answer = Ipv4Address{{v4[0], v4[1], v4[2], v4[3]}};
  }
  DnsQueryRoute route{address_at(packet, 12), address_at(packet, 16), load_be16(packet, udp), load_be16(packet, udp + 2)};
  // The reply repeats the query's id and its question bytes as received, so the client can match
  // the two.
  return compose_response(load_be16(packet, udp + 8), packet.subspan(question, name->question_end - question), answer,
                          route, rcode);
}

}  // namespace bm::agent
