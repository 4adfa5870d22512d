#pragma once
// Batched UDP for packet streams, for endpoints and relays alike. Where the system can,
// many datagrams are read in one call, a run of packets sent together arrives as one
// coalesced datagram, and a run of equal-sized packets leaves in one segmented send
// (linux/). Elsewhere the same calls read and send one datagram per packet (macos/).
// Plain functions over a socket descriptor.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace bm::platform {

// One datagram read by receive_datagrams.
struct DatagramSlot {
  std::span<std::uint8_t> buffer;  // where the datagram goes; set by the caller
  sockaddr_storage from{};
  socklen_t from_size = 0;
  std::size_t size = 0;  // bytes read
  // The size of each packet when the kernel coalesced a run of them (the last may be
  // shorter); size itself for a plain datagram.
  std::size_t segment = 0;
  alignas(cmsghdr) unsigned char control[64];
};

// Asks the kernel to hand over runs of packets as one datagram; where it cannot, each
// packet is read on its own.
void enable_coalesced_receive(int fd);

// Reads the datagrams already waiting, without waiting, into the slots in order. Returns
// how many slots were filled (0 when nothing waits), or -1 with errno on a failure.
int receive_datagrams(int fd, std::span<DatagramSlot> slots);

// receive_datagrams with one call per datagram: what a system without batched reads
// uses. Built everywhere, so it is tested everywhere.
int receive_datagrams_singly(int fd, std::span<DatagramSlot> slots);

// Whether send_segmented can hand a run of packets to the kernel in one call.
bool segmented_send_supported();

// Sends `data` to `to` as datagrams of `segment` bytes each (the last may be shorter)
// in one call; a plain send when it holds one datagram. Returns what sendmsg returns:
// a system that refuses segmenting (none here, or no checksum offload on the route)
// fails it with EIO or EINVAL, and the caller sends the packets one by one.
long send_segmented(int fd, const sockaddr* to, socklen_t to_size, std::span<const std::uint8_t> data,
                    std::size_t segment, int flags);

}  // namespace bm::platform
