/*
 * Works on IPv4 loopback sockets, with both the port choice and the connection building their
 * address in loopback(). Descriptors sit in UniqueFd, so error returns close them. Waiting for the
 * server is nothing more than repeated connecting.
 */
#include "utility/window/local_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace bm::utility::gui {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address go in network byte order; port 0 asks bind to choose a free one.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

Result<std::uint16_t> pick_free_port() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(os_error_text(errno));
  sockaddr_in address = loopback(0);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(os_error_text(errno));
  socklen_t length = sizeof address;
  // bind does not write the chosen port back into the address, so it is asked for here.
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(os_error_text(errno));
  return ntohs(address.sin_port);
}

Result<UniqueFd> connect_loopback(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(os_error_text(errno));
  const sockaddr_in address = loopback(port);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(os_error_text(errno));
  return socket;
}

bool wait_for_port(std::uint16_t port, Attempts attempts) {
  for (int attempt = 0; attempt < attempts.count; ++attempt) {
    // The connection is a temporary of this condition and is closed before the sleep below starts.
    if (connect_loopback(port)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return true;
    }
    // The last failure is followed by a pause too, so the defaults give up after about 40 x 250 ms
    // = 10 s.
    std::this_thread::sleep_for(attempts.pause);
  }
  return false;
}

}  // namespace bm::utility::gui
