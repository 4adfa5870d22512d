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
  LoopbackPieces pieces;
  pieces.cut(copy, 576);
  for (const bm::platform::GatheredPacket& piece : pieces.pieces()) {
    const std::size_t piece_size = piece.head.size() + piece.body.size();
    if (piece_size > 576 && piece_size != copy.size()) __builtin_trap();
    // A fragment's payload is a slice of the packet itself.
    const std::uint8_t* end = piece.body.data() + piece.body.size();
    const bool inside = piece.body.empty() || (piece.body.data() >= copy.data() && end <= copy.data() + copy.size());
    if (!inside) __builtin_trap();
  }
  return 0;
}
