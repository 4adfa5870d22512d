// The quote of a "port unreachable" report, which anybody can send: the first byte
// gives the length of the connection ID it is compared with (0 to 20), the next bytes
// that ID, the rest the quoted start of the datagram (often nothing but the UDP header).
#include <algorithm>

#include "fuzz_input.h"
#include "quic/refusal_quote.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = bm::fuzz::bytes(data, size);
  if (input.empty()) return 0;
  const std::size_t id_length = std::min<std::size_t>(input[0] % 21, input.size() - 1);
  const auto id = input.subspan(1, id_length);
  const auto quoted = input.subspan(1 + id_length);
  // A quote that names the ID holds at least the first byte and the whole ID.
  if (bm::quic::quotes_connection_id(quoted, id) && quoted.size() < 1 + id.size()) __builtin_trap();
  return 0;
}
