// The edge's control stream: framing of the byte stream and every reading of a message.
#include <algorithm>
#include <cstring>

#include "agent/control/control_protocol.h"
#include "fuzz_input.h"

using namespace bm::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ControlFramer framer;
  bm::fuzz::in_pieces(bm::fuzz::bytes(data, size), [&](std::span<const std::uint8_t> piece) {
    while (!piece.empty()) {
      auto space = framer.free_space();
      const std::size_t n = std::min(space.size(), piece.size());
      // With no space on offer, piece would never shrink and the loop would spin. The rest of this
      // piece is dropped, though later pieces are still tried.
      if (n == 0) return;
      // The bytes are written straight into the span the framer handed out, so received(n) has to
      // follow the copy and count exactly the n bytes written.
      std::memcpy(space.data(), piece.data(), n);
      piece = piece.subspan(n);
      for (const auto& event : framer.received(n)) {
        if (event.kind != ControlFramer::Event::Kind::Message) continue;
        classify_control_message(event.text);
        get_header_value(event.text, "Instance-Id");
        get_status_code_from_response(event.text);
        parse_close_channel_path(event.text);
        redact_authorization(event.text);
      }
    }
  });
  return 0;
}
