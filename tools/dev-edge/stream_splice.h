#pragma once
// Joins two WebTransport streams of different sessions: bytes flow both ways, the end
// of one side's sending finishes the other, and a reset or stop is passed across.
#include <asio/any_io_executor.hpp>

#include "webtransport/stream.h"

namespace bm::devedge {

// The application code the relay uses when it resets or stops a stream because the
// other side of the splice failed.
inline constexpr std::uint32_t kSpliceAbortCode = 1;

// A stream and the strand of the endpoint it belongs to.
struct SplicedStream {
  asio::any_io_executor loop;
  webtransport::Stream stream;
};

// Starts the two copying tasks, each on the strand of the stream it reads; they end on
// their own when both directions are done, both at once when either side is reset or
// fails. They hold the only handles of the streams, which close when both have ended.
void splice_streams(const SplicedStream& a, const SplicedStream& b);

}  // namespace bm::devedge
