/*
 * Accepts a connected Unix socket only when its peer is root or this process's effective user; a
 * peer that cannot be identified is refused too.
 */
#include "platform/peer_credentials.h"

#include <unistd.h>

#include <fmt/format.h>

namespace bm::platform {

Result<void> check_trusted_listener(int socket_fd, std::string_view socket_path) {
  auto uid = unix_peer_uid(socket_fd);
  if (!uid) return fail(fmt::format("cannot tell who listens on {}: {}", socket_path, uid.error().message));
  uid_t own = ::geteuid();
  // For a root client both tests are the same, so it accepts root alone.
  if (*uid == 0 || *uid == own) return {};
  return fail(fmt::format(
      "refusing {}: the process listening there runs as user id {}, which is neither root nor this user (user id {})",
      socket_path, *uid, own));
}

}  // namespace bm::platform
