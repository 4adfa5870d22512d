/*
 * Fills the slots with one non-blocking recvmsg per datagram, stopping when all are full, nothing
 * more waits or a read fails.
 */
#include "platform/udp_batching.h"

#include <cerrno>

namespace bm::platform {

int receive_datagrams_singly(int fd, std::span<DatagramSlot> slots) {
  int filled = 0;
  while (static_cast<std::size_t>(filled) < slots.size()) {
    DatagramSlot& slot = slots[static_cast<std::size_t>(filled)];
    iovec vector{slot.buffer.data(), slot.buffer.size()};
    msghdr message{};
    message.msg_name = &slot.from;
    // recvmsg overwrites this length with the sender's real one, so it starts at full capacity for
    // every datagram.
    message.msg_namelen = sizeof slot.from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Like a batched read: a failure after some datagrams is left for the next call.
    if (n < 0) return filled > 0 || errno == EAGAIN || errno == EWOULDBLOCK ? filled : -1;
    slot.from_size = message.msg_namelen;
    slot.size = static_cast<std::size_t>(n);
    slot.segment = slot.size;
    ++filled;
  }
  return filled;
}

}  // namespace bm::platform
