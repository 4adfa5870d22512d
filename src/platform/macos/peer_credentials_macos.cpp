/*
 * Asks the kernel who the socket's peer is; getpeereid also fills in a group id, which is dropped.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/peer_credentials.h"

namespace bm::platform {

Result<uid_t> unix_peer_uid(int socket_fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(socket_fd, &uid, &gid) != 0) return fail(os_error_text(errno));
  return uid;
}

}  // namespace bm::platform
