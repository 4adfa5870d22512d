/*
 * Finds the next wanted packet in a buffer of capture records, checking each header's lengths
 * before the data is looked at. No state is kept between calls: a caller goes on by passing
 * next_offset back as offset.
 */
#include "platform/bpf_records.h"

#include <cstring>

namespace bm::platform {

namespace {

// Copies the bytes because a field in the buffer may not be aligned for T. It checks no bounds;
// the caller must have sizeof(T) bytes left at that position.
template <class T>
T read_host(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

}  // namespace

std::optional<BpfTakenRecord> next_target_record(std::span<const std::uint8_t> buffered, std::size_t offset,
                                                 std::span<const Ipv4Range> ranges) {
  const std::size_t end = buffered.size();
  // The offset is compared first because end - offset is unsigned and would wrap. Twenty remaining
  // bytes cover both reads below, which end at offset + 18.
  while (offset <= end && end - offset >= kBpfWalkMinimum) {
    const std::size_t captured = read_host<std::uint32_t>(buffered, offset + 8);
    const std::size_t header = read_host<std::uint16_t>(buffered, offset + 16);
    if (header < kBpfRecordHeaderMinimum) return std::nullopt;
    const std::size_t data_end = offset + header + captured;
    if (data_end > end) return std::nullopt;
    // The last record of a read may lack its padding: never step past the buffered bytes.
    const std::size_t aligned_end = offset + ((header + captured + 3) & ~std::size_t{3});
    // With header 18 and captured 45 the sum 63 rounds up to 64; if only 63 bytes remain, the walk
    // goes on at end and stops there.
    const std::size_t next = aligned_end < end ? aligned_end : end;
    // Twenty bytes are the shortest IPv4 header; a shorter record is stepped over and does not end
    // the walk.
    if (captured >= kLoopbackLinkHeader + 20) {
      const std::size_t packet = offset + header + kLoopbackLinkHeader;
      const std::size_t length = captured - kLoopbackLinkHeader;
      if (addressed_to_target(buffered.subspan(packet, length), ranges)) {
        return BpfTakenRecord{packet, length, next};
      }
    }
    offset = next;
  }
  return std::nullopt;
}

}  // namespace bm::platform
