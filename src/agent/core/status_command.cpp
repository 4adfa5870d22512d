#include "agent/core/status_command.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/utf8.h"
#include "platform/peer_credentials.h"

namespace bm::agent {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> read_status(std::string_view socket_path) {
  Fd socket_fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket_fd.fd < 0) return fail(os_error_text(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return fail("socket path too long");
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  if (::connect(socket_fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::string reason = os_error_text(errno);
    std::cerr << fmt::format("Failed to connect to running process ({}): {}\n", socket_path, reason)
              << "Is the brindlemoors-end daemon running?\n";
    return fail(reason);
  }
  if (auto trusted = platform::check_trusted_listener(socket_fd.fd, socket_path); !trusted) {
    return std::unexpected(trusted.error());
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(socket_fd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

int status_command(std::string_view socket_path) {
  auto text = read_status(socket_path);
  if (!text) {
    std::cerr << "Error: " << text.error().message << "\n";
    return 1;
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    // A reply that is not a status document is a failure, not a success.
    std::cerr << fmt::format("Failed to parse status response: {}\n", e.what());
    return 1;
  }
  std::cout << document.dump(2) << "\n";
  return 0;
}

}  // namespace bm::agent
