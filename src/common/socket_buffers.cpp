/*
 * Tries the privileged option for each direction and falls back to the ordinary one.
 */
#include "common/socket_buffers.h"

#include <sys/socket.h>

#include <utility>

namespace bm {

void enlarge_socket_buffers(int fd, int bytes) {
#ifdef SO_RCVBUFFORCE
  for (auto [option, force_option] : {std::pair{SO_RCVBUF, SO_RCVBUFFORCE}, std::pair{SO_SNDBUF, SO_SNDBUFFORCE}}) {
    // Fails without the needed privilege; the ordinary option is then capped at the system's
    // limit.
    if (::setsockopt(fd, SOL_SOCKET, force_option, &bytes, sizeof bytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
    }
  }
#else
  for (int option : {SO_RCVBUF, SO_SNDBUF}) ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
#endif
}

}  // namespace bm
