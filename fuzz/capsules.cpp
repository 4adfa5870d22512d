// Capsules on a session's CONNECT stream, read as they arrive, and close-session payloads.
#include "fuzz_input.h"
#include "webtransport/capsule.h"

using namespace bm::webtransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CapsuleReader reader;
  bm::fuzz::read_records(bm::fuzz::bytes(data, size), reader, [](const Capsule& capsule) {
    if (capsule.type == capsule_type::kCloseWebTransportSession) parse_close_session(capsule.payload);
  });
  parse_close_session(bm::fuzz::bytes(data, size));
  return 0;
}
