#include "shared/status_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

namespace {

constexpr const char* kConnectTimedOut = "timed out connecting to the status socket";

std::chrono::milliseconds time_left(StatusDeadline deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// Waits for a connect that is under way (where the system reports one) to finish.
Result<void> finish_connect(int fd, StatusDeadline deadline) {
  for (;;) {
    auto left = time_left(deadline);
    if (left.count() <= 0) return fail(kConnectTimedOut);
    pollfd waiting{fd, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(os_error_text(errno));
    if (ready == 0) return fail(kConnectTimedOut);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return fail(os_error_text(errno));
    if (error != 0) return fail(os_error_text(error));
    return {};
  }
}

}  // namespace

Result<StatusConnection> connect_status_socket(std::string_view socket_path, StatusDeadline deadline) {
  StatusConnection connection{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (connection.fd() < 0) return fail(os_error_text(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return fail("socket path too long");
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // A full queue answers a non-blocking connect with EAGAIN on Linux (no completion to
  // wait for: it is tried again) and with EINPROGRESS elsewhere.
  for (;;) {
    if (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      if (auto finished = finish_connect(connection.fd(), deadline); !finished) return std::unexpected(finished.error());
      break;
    }
    if (errno != EAGAIN) return fail(os_error_text(errno));
    auto left = time_left(deadline);
    if (left.count() <= 0) return fail(kConnectTimedOut);
    ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(left.count(), 20)));
  }
  return connection;
}

Result<std::string> read_status_document(StatusConnection& connection, std::string_view socket_path,
                                         StatusDeadline deadline, std::size_t max_bytes) {
  const int fd = connection.fd();
  if (auto trusted = platform::check_trusted_listener(fd, socket_path); !trusted)
    return std::unexpected(trusted.error());

  std::string text;
  char buffer[4096];
  for (;;) {
    auto left = time_left(deadline);
    if (left.count() <= 0) return fail("timed out waiting for the status document");
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(os_error_text(errno));
    if (ready == 0) return fail("timed out waiting for the status document");
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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
  const StatusDeadline deadline = status_deadline(time_limit);
  auto connection = connect_status_socket(socket_path, deadline);
  if (!connection) return std::unexpected(connection.error());
  return read_status_document(*connection, socket_path, deadline, max_bytes);
}

Result<void> status_socket_accepts(std::string_view socket_path, std::chrono::milliseconds time_limit) {
  auto connected = connect_status_socket(socket_path, status_deadline(time_limit));
  if (!connected) return std::unexpected(connected.error());
  return {};
}

}  // namespace bm::shared
