// Length-prefixed frames of data streams and inner sessions, reassembled from pieces.
#include <algorithm>
#include <cstring>

#include "agent/channel/frame_codec.h"
#include "fuzz_input.h"

using namespace bm::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FrameReassembly frames;
  bool broken = false;
  bm::fuzz::in_pieces(bm::fuzz::bytes(data, size), [&](std::span<const std::uint8_t> piece) {
    while (!piece.empty() && !broken) {
      auto space = frames.free_space();
      const std::size_t n = std::min(space.size(), piece.size());
      if (n == 0) return;
      std::memcpy(space.data(), piece.data(), n);
      frames.commit(n);
      piece = piece.subspan(n);
      for (;;) {
        FramePeek front = frames.peek();
        if (front.state == FrameState::kOversized) broken = true;  // the stream is dropped
        if (front.state != FrameState::kComplete) break;
        if (!make_frame(front.payload)) __builtin_trap();  // a frame read must be one we can write
        frames.pop();
      }
    }
  });
  return 0;
}
