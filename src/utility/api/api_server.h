#pragma once
// The local API server on 127.0.0.1: every request passes the request check on its
// normalised path, then the route table; JSON bodies go through the body reader.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/error.h"
#include "utility/api/api_context.h"

namespace bm::utility {

struct ServerLimits {
  std::size_t workers = 64;        // connections served at once
  std::size_t max_waiting = 64;    // accepted connections waiting for a worker
  int read_timeout_seconds = 5;    // a request that stalls this long is cut off
  int write_timeout_seconds = 5;
  int keep_alive_seconds = 5;      // an idle connection is closed after this
  std::size_t keep_alive_requests = 1000;
};

class ApiServer {
 public:
  explicit ApiServer(ApiContext context, ServerLimits limits = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port); the error is the system's text.
  Result<void> bind(std::uint16_t port);
  std::uint16_t port() const;
  // Serves until stop(); fails when the listener breaks.
  Result<void> run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the server of `serve` until a signal (SIGINT, SIGTERM, SIGQUIT) stops it. Its
// own failures are printed as "Server error: ..." and end the process with code 1.
void start_server(std::uint16_t port, const std::optional<std::filesystem::path>& token_file, ApiContext context);

}  // namespace bm::utility
