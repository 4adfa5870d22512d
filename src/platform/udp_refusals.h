#pragma once
// Refused datagrams: when a peer's host answers a datagram with "port unreachable" (the
// program behind the port is gone, the host is up), the system can tell the socket
// that sent it, at no cost on the wire. Linux reports every refusal on the socket's
// error queue, with where the datagram went, who refused it and the datagram's first
// bytes (linux/). macOS tells only a connected socket, by failing its next read, and
// says nothing of the datagram: its unconnected sockets hear of no refusal (macos/).
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace bm::platform {

struct DatagramRefusal {
  sockaddr_storage destination{};  // where the refused datagram was sent
  socklen_t destination_size = 0;
  sockaddr_storage reporter{};  // the host that refused it
  socklen_t reporter_size = 0;
  std::uint8_t quoted[128];  // the start of the refused datagram, as the report quotes it
  std::size_t quoted_size = 0;
};

// Asks the system to report refusals of what this socket sends; false when it cannot
// (the socket then hears of none).
bool enable_refusal_reports(int fd);

enum class RefusalRead {
  None,     // no report waits
  Refusal,  // `refusal` holds a port-unreachable report
  Other,    // a report of another kind was taken off the socket (so it is not reported again)
};

// Takes the next report waiting on the socket, without waiting.
RefusalRead read_refusal(int fd, DatagramRefusal& refusal);

}  // namespace bm::platform
