#pragma once
// The client side of the agent's status socket, for the agent's `status`, the daemon's
// health check and the utility's status route. A listener that is neither root nor the
// calling user is refused before anything is read: while the agent is down, anyone may
// bind the well-known path.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shared/product_paths.h"

namespace bm::shared {

inline constexpr std::chrono::milliseconds kStatusTimeLimit{std::chrono::seconds(5)};
inline constexpr std::size_t kMaxStatusBytes = 1 << 20;
// How often a connect is tried again while the listener's queue is full.
inline constexpr std::chrono::milliseconds kStatusConnectRetry{20};

// A connected stream to the status socket; closes on destruction.
class StatusConnection {
 public:
  explicit StatusConnection(int fd) : fd_(fd) {}
  StatusConnection(StatusConnection&& other) noexcept;
  StatusConnection(const StatusConnection&) = delete;
  StatusConnection& operator=(const StatusConnection&) = delete;
  StatusConnection& operator=(StatusConnection&&) = delete;
  ~StatusConnection();
  int fd() const { return fd_; }

 private:
  int fd_;
};

using StatusDeadline = std::chrono::steady_clock::time_point;

inline StatusDeadline status_deadline(std::chrono::milliseconds time_limit = kStatusTimeLimit) {
  return std::chrono::steady_clock::now() + time_limit;
}

// Connects by the deadline: a listener whose queue is full (a stopped agent, or anyone
// who bound the path and never accepts) makes it fail, not wait for ever. The error is
// the system's text.
Result<StatusConnection> connect_status_socket(std::string_view socket_path = kStatusSocketPath,
                                               StatusDeadline deadline = status_deadline());

// Reads the document from a connection made by connect_status_socket (checks as below),
// by the same deadline.
Result<std::string> read_status_document(StatusConnection& connection, std::string_view socket_path,
                                         StatusDeadline deadline = status_deadline(),
                                         std::size_t max_bytes = kMaxStatusBytes);

// The compact JSON document the agent writes, as text (valid UTF-8). Fails when the
// socket cannot be reached, the listener is untrusted, the whole exchange takes longer
// than time_limit or the document is longer than max_bytes.
Result<std::string> read_status_document(std::string_view socket_path = kStatusSocketPath,
                                         std::chrono::milliseconds time_limit = kStatusTimeLimit,
                                         std::size_t max_bytes = kMaxStatusBytes);

// A connection to the socket succeeds within time_limit: the agent is serving.
Result<void> status_socket_accepts(std::string_view socket_path = kStatusSocketPath,
                                   std::chrono::milliseconds time_limit = kStatusTimeLimit);

}  // namespace bm::shared
