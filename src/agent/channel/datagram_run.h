#pragma once
// Datagrams for the local endpoint gathered from consecutive frames, so that a run of
// equal-sized packets (the last may be shorter) leaves in one segmented send and reaches
// the endpoint as one coalesced read. Sans-IO: the relay sends what it gathered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bm::agent {

class DatagramRun {
 public:
  // Datagrams and bytes one segmented send may carry.
  static constexpr std::size_t kMaxDatagrams = 64;
  static constexpr std::size_t kMaxBytes = 65000;

  DatagramRun() = default;
  // Room for `bytes` bytes of datagrams made at once, so the run grows without reallocating.
  explicit DatagramRun(std::size_t bytes) { bytes_.reserve(std::min(bytes, kMaxBytes)); }

  // Whether a datagram of `size` bytes may join the run; an empty run takes anything.
  bool takes(std::size_t size) const;
  // Appends the datagram; call only when takes() said yes.
  void add(std::span<const std::uint8_t> datagram);
  void clear();

  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  // The datagrams back to back, and the size of each but the last (0 for an empty datagram).
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t segment() const { return segment_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
  bool ended_ = false;  // a shorter or empty datagram is last in its run
};

}  // namespace bm::agent
