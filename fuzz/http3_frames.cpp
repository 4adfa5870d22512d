// HTTP/3 frames of a peer's stream, read as they arrive, and SETTINGS payloads.
#include "fuzz_input.h"
#include "webtransport/http3_frame.h"
#include "webtransport/settings.h"

using namespace bm::webtransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameReader reader;
  bm::fuzz::read_records(bm::fuzz::bytes(data, size), reader, [](const Frame& frame) {
    if (frame.type != frame_type::kSettings) return;
    if (auto settings = parse_settings(frame.payload)) supports_webtransport(*settings);
  });
  return 0;
}
