// Refusals on Linux: IP_RECVERR (and IPV6_RECVERR on a dual-stack socket) queue every
// ICMP error for a datagram the socket sent on its error queue, read with MSG_ERRQUEUE.
// A report left there keeps the socket signalling an error, so every one is taken.
#include <ctime>  // before linux/errqueue.h, which uses timespec

#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <cerrno>
#include <cstring>

#include "platform/udp_refusals.h"

namespace bm::platform {

namespace {

bool is_port_unreachable(const sock_extended_err& error) {
  if (error.ee_origin == SO_EE_ORIGIN_ICMP) return error.ee_type == ICMP_DEST_UNREACH && error.ee_code == ICMP_PORT_UNREACH;
  if (error.ee_origin == SO_EE_ORIGIN_ICMP6) return error.ee_type == ICMP6_DST_UNREACH && error.ee_code == ICMP6_DST_UNREACH_NOPORT;
  return false;
}

}  // namespace

bool enable_refusal_reports(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return false;
  int on = 1;
  // A dual-stack socket hears of its IPv4 peers' refusals through the IPv4 option.
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return false;
  return local.ss_family != AF_INET6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
}

RefusalRead read_refusal(int fd, DatagramRefusal& refusal) {
  iovec vector{refusal.quoted, sizeof refusal.quoted};
  alignas(cmsghdr) unsigned char control[512];
  msghdr message{};
  message.msg_name = &refusal.destination;
  message.msg_namelen = sizeof refusal.destination;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return RefusalRead::None;
  refusal.destination_size = message.msg_namelen;
  refusal.quoted_size = static_cast<std::size_t>(n);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    const bool report = (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_RECVERR) ||
                        (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_RECVERR);
    if (!report) continue;
    sock_extended_err error;
    std::memcpy(&error, CMSG_DATA(header), sizeof error);
    if (!is_port_unreachable(error)) return RefusalRead::Other;
    // The reporter's address follows the report in the same message.
    const auto* offender = reinterpret_cast<const sockaddr*>(CMSG_DATA(header) + sizeof error);
    refusal.reporter_size = offender->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&refusal.reporter, offender, refusal.reporter_size);
    return RefusalRead::Refusal;
  }
  return RefusalRead::Other;
}

}  // namespace bm::platform
