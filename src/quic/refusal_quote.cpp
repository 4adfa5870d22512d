#include "quic/refusal_quote.h"

#include <algorithm>

#include <ngtcp2/ngtcp2.h>

namespace bm::quic {

bool quotes_connection_id(std::span<const std::uint8_t> quoted, std::span<const std::uint8_t> connection_id) {
  // The decoder asserts on an empty packet (ending the process) and takes a short
  // header's ID length on trust: both are checked here first.
  if (quoted.size() < 1 + connection_id.size()) return false;
  ngtcp2_version_cid version_cid;
  if (ngtcp2_pkt_decode_version_cid(&version_cid, quoted.data(), quoted.size(), connection_id.size()) != 0) return false;
  return version_cid.dcidlen == connection_id.size() &&
         std::equal(connection_id.begin(), connection_id.end(), version_cid.dcid);
}

}  // namespace bm::quic
