// Batched UDP on Linux: recvmmsg, coalesced receives (UDP_GRO) and segmented sends
// (UDP_SEGMENT).
#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#include "platform/udp_batching.h"

namespace bm::platform {

namespace {

// Upper limit of datagrams per call; it also sizes the header arrays on the stack.
constexpr std::size_t kReadBatch = 64;

// The size of each packet in a datagram the kernel coalesced; 0 for a plain datagram.
std::size_t coalesced_segment_size(const msghdr& message) {
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), header)) {
    if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
      int segment = 0;
      // Copied out rather than read through a cast pointer, since control data need not be aligned
      // for an int.
      std::memcpy(&segment, CMSG_DATA(header), sizeof segment);
      return segment > 0 ? static_cast<std::size_t>(segment) : 0;
    }
  }
  return 0;
}

}  // namespace

void enable_coalesced_receive(int fd) {
  int on = 1;
  // An older kernel refuses: each packet is then read on its own.
  (void)setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

// Fills slots from the front without waiting and returns how many were filled: 0 when nothing is
// waiting, -1 with errno set on another error. Slots past the first 64 are left untouched.
int receive_datagrams(int fd, std::span<DatagramSlot> slots) {
  // Each slot needs room for one int of control data, or the kernel could not deliver the
  // coalesced packet size.
  static_assert(sizeof(DatagramSlot::control) >= CMSG_SPACE(sizeof(int)));
  if (slots.size() > kReadBatch) slots = slots.first(kReadBatch);
  mmsghdr messages[kReadBatch];
  iovec vectors[kReadBatch];
  std::memset(messages, 0, sizeof messages);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    vectors[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    msghdr& header = messages[i].msg_hdr;
    header.msg_iov = &vectors[i];
    header.msg_iovlen = 1;
    header.msg_name = &slots[i].from;
    // The kernel overwrites the address and control lengths with what it stored, so both are set
    // to full capacity on every call.
    header.msg_namelen = sizeof slots[i].from;
    header.msg_control = slots[i].control;
    header.msg_controllen = sizeof slots[i].control;
  }
  int n;
  do {
    n = ::recvmmsg(fd, messages, static_cast<unsigned>(slots.size()), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    slots[i].from_size = messages[i].msg_hdr.msg_namelen;
    slots[i].size = messages[i].msg_len;
    std::size_t segment = coalesced_segment_size(messages[i].msg_hdr);
    // A caller can always cut the buffer by segment: 3000 bytes with segment 1200 are packets of
    // 1200, 1200 and 600, while a plain datagram of 500 bytes is one packet of 500.
    slots[i].segment = segment == 0 ? slots[i].size : segment;
  }
  return n;
}

bool segmented_send_supported() { return true; }

// Hands the kernel one buffer to cut into datagrams of segment bytes, the last one possibly
// shorter. The result is sendmsg's own, so an interrupted call also reaches the caller as -1.
long send_segmented(int fd, const sockaddr* to, socklen_t to_size, std::span<const std::uint8_t> data,
                    std::size_t segment, int flags) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = to_size;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  // Data that fits in one segment, or a segment of 0, goes out as a plain datagram without the
  // option.
  if (segment > 0 && segment < data.size()) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // UDP_SEGMENT takes a 16-bit value, unlike the int that UDP_GRO delivers.
    auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(header), &size, sizeof size);
  }
  return ::sendmsg(fd, &message, flags);
}

}  // namespace bm::platform
