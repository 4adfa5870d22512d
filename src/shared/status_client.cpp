/*
 * Connects to a local status socket and reads one document from it, all against a single deadline.
 * A connection is made first, retried while the listener's queue is full; then the listener is
 * checked, and only after that are bytes read until the other side closes. Each wait works out its
 * time from the same deadline, so retries and slow replies cannot add up beyond it.
 */
#include "shared/status_client.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/peer_credentials.h"
#include "shared/status_socket_steps.h"

namespace bm::shared {
// The moved-from object is left with -1, which its destructor skips, so the descriptor is closed
// once.
StatusConnection::StatusConnection(StatusConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StatusConnection::~StatusConnection() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Rounds up, so that 0.4 ms left becomes a wait of 1 ms. Rounding down would give 0 and report a
// time-out before the deadline.
std::chrono::milliseconds time_left(StatusDeadline deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// Waits until fd is ready for events or the deadline has passed (then the error says so).
Result<void> wait_for(int fd, short events, StatusDeadline deadline, const char* timed_out) {
  // The time left is worked out again on each pass, so a wait interrupted by signals still ends at
  // the deadline.
  for (;;) {
    auto left = time_left(deadline);
    if (left.count() <= 0) return fail(timed_out);
    pollfd waiting{fd, events, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(os_error_text(errno));
    if (ready == 0) return fail(timed_out);
    // poll also returns for an error or a hang-up, so success here only means that the caller's
    // next call will not have to wait.
    return {};
  }
}

}  // namespace

Result<StatusConnection> connect_status_socket(std::string_view socket_path, StatusDeadline deadline) {
  auto fd = open_status_socket();
  if (!fd) return std::unexpected(fd.error());
  // Takes ownership at once, so every return below closes the descriptor unless the connection is
  // handed to the caller.
  StatusConnection connection{*fd};
  for (;;) {
    auto step = try_connect_status_socket(connection.fd(), socket_path);
    if (!step) return std::unexpected(step.error());
    if (*step == ConnectStep::connected) return connection;
    if (*step == ConnectStep::in_progress) {
      if (auto writable = wait_for(connection.fd(), POLLOUT, deadline, kStatusConnectTimedOut); !writable)
        return std::unexpected(writable.error());
      // A socket also becomes writable when its connect has failed, so the outcome has to be asked
      // for.
      if (auto outcome = connect_outcome(connection.fd()); !outcome) return std::unexpected(outcome.error());
      return connection;
    }
    // Reached when the attempt neither connected nor is under way. The poll without descriptors is
    // a plain sleep, cut to the time left: with 7 ms to go it sleeps 7 ms, not the usual 20.
    auto left = time_left(deadline);
    if (left.count() <= 0) return fail(kStatusConnectTimedOut);
    ::poll(nullptr, 0, static_cast<int>(std::min(left, kStatusConnectRetry).count()));
  }
}

Result<std::string> read_status_document(StatusConnection& connection, std::string_view socket_path,
                                         StatusDeadline deadline, std::size_t max_bytes) {
  const int fd = connection.fd();
  // Must come before the first read, so that nothing from a refused listener is used.
  if (auto trusted = platform::check_trusted_listener(fd, socket_path); !trusted)
    return std::unexpected(trusted.error());

  StatusDocumentText text(max_bytes);
  char buffer[4096];
  for (;;) {
    if (auto readable = wait_for(fd, POLLIN, deadline, kStatusReadTimedOut); !readable)
      return std::unexpected(readable.error());
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Neither case is a failure: the loop goes back to waiting, still under the deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(os_error_text(errno));
    // The end of the stream marks the end of the document, so text is finished only here.
    if (n == 0) return text.finish();
    if (auto kept = text.append(std::string_view(buffer, static_cast<std::size_t>(n))); !kept)
      return std::unexpected(kept.error());
  }
}

// The deadline is fixed once, before connecting, so time spent on the connect is taken from the
// time for reading.
Result<std::string> read_status_document(std::string_view socket_path,
                                         std::chrono::milliseconds time_limit, std::size_t max_bytes) {
  const StatusDeadline deadline = status_deadline(time_limit);
  auto connection = connect_status_socket(socket_path, deadline);
  if (!connection) return std::unexpected(connection.error());
  return read_status_document(*connection, socket_path, deadline, max_bytes);
}

// Nothing is read; the connection closes again on return.
Result<void> status_socket_accepts(std::string_view socket_path, std::chrono::milliseconds time_limit) {
  auto connected = connect_status_socket(socket_path, status_deadline(time_limit));
  if (!connected) return std::unexpected(connected.error());
  return {};
}

}  // namespace bm::shared
