#pragma once
// Bytes held in several buffers and written as one run, back to back, so that a writer
// that gathers many small buffers copies none of them into a single one first.
#include <cstdint>
#include <span>

namespace bm {

using BytePieces = std::span<const std::span<const std::uint8_t>>;

}  // namespace bm
