#pragma once
// The steps of one exchange with the agent's status socket that do not wait, shared by
// the blocking client (status_client.h) and the one on an Asio loop
// (status_client_async.h): each drives them with its own way of waiting.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::shared {

inline constexpr const char* kStatusConnectTimedOut = "timed out connecting to the status socket";
inline constexpr const char* kStatusReadTimedOut = "timed out waiting for the status document";

// A non-blocking, close-on-exec Unix stream socket; the caller owns the descriptor.
Result<int> open_status_socket();

enum class ConnectStep {
  connected,
  in_progress,  // wait until writable, then connect_outcome()
  queue_full,   // Linux's answer for a listener whose queue is full: try again later
};

// One non-blocking connect attempt.
Result<ConnectStep> try_connect_status_socket(int fd, std::string_view socket_path);

// How a connect that was in progress ended, once the socket is writable.
Result<void> connect_outcome(int fd);

// The document as it arrives: refuses more than max_bytes; once the stream has ended,
// the text must be UTF-8.
class StatusDocumentText {
 public:
  explicit StatusDocumentText(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  Result<void> append(std::string_view bytes);
  Result<std::string> finish();

 private:
  std::size_t max_bytes_;
  std::string text_;
};

}  // namespace bm::shared
