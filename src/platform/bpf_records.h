#pragma once
// The walk over one read of a BPF device: a run of capture records, each a header (time
// stamp, captured length, wire length, header length; host byte order) and the captured
// data, the next record starting at the following multiple of 4. On the loopback
// interface the data is a 4-byte address-family word and the IP packet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/packet_device.h"

namespace bm::platform {

inline constexpr std::size_t kBpfRecordHeaderMinimum = 18;  // the fields up to the header length
inline constexpr std::size_t kBpfWalkMinimum = 20;          // a record header with its filler
inline constexpr std::size_t kLoopbackLinkHeader = 4;

struct BpfTakenRecord {
  std::size_t packet_offset;  // the IP packet within the buffered bytes
  std::size_t packet_length;
  std::size_t next_offset;    // where the walk goes on; never past the buffered bytes
};

// Walks the records of buffered from offset and returns the first whose IP packet is
// addressed to one of the ranges, or nothing when the walk reaches the end. The walk
// stops at a record that does not fit in the buffered bytes or whose header length is
// impossible, since nothing after it can be trusted.
std::optional<BpfTakenRecord> next_target_record(std::span<const std::uint8_t> buffered, std::size_t offset,
                                                 std::span<const Ipv4Range> ranges);

}  // namespace bm::platform
