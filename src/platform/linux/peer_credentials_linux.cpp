/*
 * Asks the kernel through SO_PEERCRED which user is at the other end of a Unix socket, with
 * errno's text on failure.
 */
#include <sys/socket.h>

#include <cerrno>

#include "platform/peer_credentials.h"

namespace bm::platform {

Result<uid_t> unix_peer_uid(int socket_fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return fail(os_error_text(errno));
  return credentials.uid;
}

}  // namespace bm::platform
