// IPv4 packets: captured ones (flow key, channel checks) and ones from other ends made
// deliverable on the loopback interface (address and checksum rewrite, fragmentation).
#include <vector>

#include "agent/channel/packet_checks.h"
#include "agent/packet/ipv4_packet.h"
#include "agent/packet/loopback_rewrite.h"
#include "agent/packet/packet_key.h"
#include "fuzz_input.h"

using namespace bm::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto packet = bm::fuzz::bytes(data, size);
  // The capture thread keys only IPv4 packets of at least a header, of these protocols.
  if (is_ipv4(packet) && packet.size() >= kIpv4MinimumHeader &&
      (packet[9] == kProtocolTcp || packet[9] == kProtocolUdp || packet[9] == kProtocolIcmp)) {
    egress_session_key(packet);
  }
  if (auto view = inspect_ipv4(packet)) {
    packet_matches_authorization(*view, ChannelAuthorization{.protocol = view->protocol, .destination_port = 80});
  }
  tcp_fin_or_rst(packet);

  std::vector<std::uint8_t> copy(packet.begin(), packet.end());
  rewrite_for_loopback(copy, bm::Ipv4Address{{127, 0, 0, 1}});
  std::size_t total = 0;
  for_each_loopback_piece(copy, 576, [&](std::span<const std::uint8_t> piece) {
    if (piece.size() > 576 && piece.size() != copy.size()) __builtin_trap();
    total += piece.size();
    return true;
  });
  return 0;
}
