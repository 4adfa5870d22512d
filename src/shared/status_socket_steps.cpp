/*
 * Wraps the system calls of a status exchange so that their errors come back as Result values. A
 * caller opens the descriptor, tries to connect, asks connect_outcome() if the attempt was left in
 * progress, then feeds the bytes it receives to StatusDocumentText and calls its finish() last.
 */
#include "shared/status_socket_steps.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.h"

namespace bm::shared {

Result<int> open_status_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_error_text(errno));
  return fd;
}

Result<ConnectStep> try_connect_status_socket(int fd, std::string_view socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed struct supplies the terminating zero, which needs one byte: with Linux's 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (socket_path.size() >= sizeof address.sun_path) return fail("socket path too long");
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return ConnectStep::connected;
    if (errno == EINTR) continue;
    // A full queue answers a non-blocking connect with EAGAIN on Linux (there is no
    // completion to wait for) and with EINPROGRESS elsewhere.
    if (errno == EINPROGRESS) return ConnectStep::in_progress;
    if (errno == EAGAIN) return ConnectStep::queue_full;
    return fail(os_error_text(errno));
  }
}

Result<void> connect_outcome(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(os_error_text(errno));
  if (error != 0) return fail(os_error_text(error));
  return {};
}

Result<void> StatusDocumentText::append(std::string_view bytes) {
  if (text_.size() + bytes.size() > max_bytes_)
    return fail(fmt::format("status document is longer than {} bytes", max_bytes_));
  text_.append(bytes);
  return {};
}

// UTF-8 is checked on the whole text because a multi-byte character may be split between two
// append() calls. The move gives text_ away, so call this once.
Result<std::string> StatusDocumentText::finish() {
  if (!is_valid_utf8(text_)) return fail("stream did not contain valid UTF-8");
  return std::move(text_);
}

}  // namespace bm::shared
