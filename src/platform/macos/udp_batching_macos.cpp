// UDP on macOS: no coalesced receives or segmented sends, so every packet is its own
// datagram, read and sent with one call each.
#ifdef __APPLE__
#include <cerrno>

#include "platform/udp_batching.h"

namespace bm::platform {

void enable_coalesced_receive(int) {}

int receive_datagrams(int fd, std::span<DatagramSlot> slots) { return receive_datagrams_singly(fd, slots); }

bool segmented_send_supported() { return false; }

long send_segmented(int fd, const sockaddr* to, socklen_t to_size, std::span<const std::uint8_t> data,
                    std::size_t segment, int flags) {
  if (segment > 0 && segment < data.size()) {
    errno = EINVAL;  // the caller sends the packets one by one
    return -1;
  }
  return ::sendto(fd, data.data(), data.size(), flags, to, to_size);
}

}  // namespace bm::platform
#endif  // __APPLE__
