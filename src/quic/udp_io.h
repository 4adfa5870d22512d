#pragma once
// UDP on Linux for packet streams: several packets handed to the
// kernel in one segmented send (UDP_SEGMENT), and runs of packets read back as one
// coalesced datagram (UDP_GRO). Plain functions over a socket descriptor, for endpoints
// and for relays alike.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace bm::quic {

// Control space a receive needs to learn that a datagram was coalesced.
inline constexpr std::size_t kCoalescedControlSize = CMSG_SPACE(sizeof(int));

// Asks the kernel to hand over runs of packets as one datagram; without it (an older
// kernel) each packet is read on its own.
void enable_coalesced_receive(int fd);

// The size of each packet in a datagram the kernel coalesced; 0 for a plain datagram.
std::size_t coalesced_segment_size(const msghdr& message);

// Sends `data` to `to` as datagrams of `segment` bytes each (the last may be shorter)
// in one call; a plain send when it holds one datagram. Returns what sendmsg returns:
// a kernel that refuses segmenting (no checksum offload on the route, say) fails it
// with EIO or EINVAL, and the caller sends the packets one by one.
long send_segmented(int fd, const sockaddr* to, socklen_t to_size, std::span<const std::uint8_t> data,
                    std::size_t segment, int flags);

}  // namespace bm::quic
