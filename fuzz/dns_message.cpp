// A captured query to the DNS responder: the question name and the whole reply path.
#include <asio/ip/address.hpp>

#include "agent/dns/dns_message.h"
#include "agent/dns/dns_server.h"
#include "fuzz_input.h"

using namespace bm::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const DnsServer dns = [] {
    DnsServer table;
    table.add_host_entry("6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b", asio::ip::make_address("172.21.0.3"));
    table.add_host_entry("e1", asio::ip::make_address("172.21.0.7"));
    return table;
  }();
  auto packet = bm::fuzz::bytes(data, size);
  parse_dns_name(packet, 0);
  auto reply = dns.handle_query(packet);
  // A reply is a whole IPv4 packet whose length field is its size.
  if (reply && (reply->size() < 40 || ((*reply)[2] << 8 | (*reply)[3]) != static_cast<int>(reply->size())))
    __builtin_trap();
  return 0;
}
