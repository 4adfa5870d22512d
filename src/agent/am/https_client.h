#pragma once
// A blocking HTTPS client for the Authorization Manager on libcurl and OpenSSL: https
// only, no redirects, proxies from the environment, connect and total time-outs, the
// client identity from memory and either a pinned server certificate (no host-name
// check) or the system trust store (the platform's: OpenSSL's default verify paths on
// Linux, the system keychains on macOS) with the host-name check, and a cap on the size of reply bodies. One client serves one operation on one thread; run it off the event loop.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/am/network_timeouts.h"
#include "agent/am/tls_client_config.h"
#include "common/error.h"

namespace bm::agent {

struct HttpRequest {
  std::string method;  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpReply {
  long status = 0;
  std::string body;
  bool success() const { return status >= 200 && status <= 299; }
  std::string status_text() const;  // "403 Forbidden"
};

// Far above any reply of the Authorization Manager (certificates, lists of edges and
// channel authorizations), far below what would strain the agent's memory.
inline constexpr std::size_t kMaxReplyBodyBytes = 4 << 20;

class HttpsClient {
 public:
  static Result<HttpsClient> create(TlsClientConfig config, NetworkTimeouts timeouts = {},
                                    std::size_t max_body_bytes = kMaxReplyBodyBytes);
  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  ~HttpsClient();

  // A reply with any status, or the reason no reply arrived; a body above the cap is a
  // failure ("The reply body is larger than N bytes").
  Result<HttpReply> send(const HttpRequest& request);

  struct State;

 private:
  explicit HttpsClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace bm::agent
