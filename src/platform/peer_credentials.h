#pragma once
// Who is at the other end of a local (Unix domain) stream socket. Clients of the
// agent's status socket use it to refuse a listener that another local user planted at
// the well-known path while the agent was not listening.
#include <sys/types.h>

#include <string_view>

#include "common/error.h"

namespace bm::platform {

// The effective user id of the peer of a connected Unix stream socket; for a client
// this is the user that created the listening socket.
Result<uid_t> unix_peer_uid(int socket_fd);

// Succeeds when the peer is root or the calling process's own effective user; otherwise
// fails with a message naming the path and the peer's user id.
Result<void> check_trusted_listener(int socket_fd, std::string_view socket_path);

}  // namespace bm::platform
