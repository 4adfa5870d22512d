/*
 * Lets one system call carry a run of UDP packets, in either direction. A receiver turns
 * coalescing on once for its socket, then asks coalesced_segment_size about each message to learn
 * where to cut it. A sender passes the whole run to send_segmented, which attaches the packet size
 * as a control message.
 */
#include "quic/udp_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>
#include <utility>

namespace bm::quic {

// The result is ignored because receiving works without the option too.
void enable_coalesced_receive(int fd) {
  int on = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

std::size_t coalesced_segment_size(const msghdr& message) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), header)) {
    if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(header), sizeof segment);
      return segment > 0 ? static_cast<std::size_t>(segment) : 0;
    }
  }
  return 0;
}

long send_segmented(int fd, const sockaddr* to, socklen_t to_size, std::span<const std::uint8_t> data,
                    std::size_t segment, int flags) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = to_size;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  // With a segment of 1200, 3000 bytes leave as 1200, 1200 and 600, while 1200 bytes need no
  // control message and go as a plain send.
  if (segment > 0 && segment < data.size()) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(header), &size, sizeof size);
  }
  return sendmsg(fd, &message, flags);
}

}  // namespace bm::quic
