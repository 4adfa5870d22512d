#include "shared/status_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.h"
#include "platform/peer_credentials.h"

namespace bm::shared {
StatusConnection::StatusConnection(StatusConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StatusConnection::~StatusConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StatusConnection> connect_status_socket(std::string_view socket_path) {
  StatusConnection connection{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (connection.fd() < 0) return fail(os_error_text(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return fail("socket path too long");
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  if (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(os_error_text(errno));
  return connection;
}

Result<std::string> read_status_document(StatusConnection& connection, std::string_view socket_path,
                                         std::chrono::milliseconds time_limit, std::size_t max_bytes) {
  const int fd = connection.fd();
  if (auto trusted = platform::check_trusted_listener(fd, socket_path); !trusted)
    return std::unexpected(trusted.error());

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::string text;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out waiting for the status document");
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(os_error_text(errno));
    if (ready == 0) return fail("timed out waiting for the status document");
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail(fmt::format("status document is longer than {} bytes", max_bytes));
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<std::string> read_status_document(std::string_view socket_path,
                                         std::chrono::milliseconds time_limit, std::size_t max_bytes) {
  auto connection = connect_status_socket(socket_path);
  if (!connection) return std::unexpected(connection.error());
  return read_status_document(*connection, socket_path, time_limit, max_bytes);
}

Result<void> status_socket_accepts(std::string_view socket_path) {
  auto connected = connect_status_socket(socket_path);
  if (!connected) return std::unexpected(connected.error());
  return {};
}

}  // namespace bm::shared
