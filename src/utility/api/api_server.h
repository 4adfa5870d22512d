#pragma once
// The local API server on 127.0.0.1, HTTP/1.1 and HTTP/2 with prior knowledge on one
// port: every request passes the request check on its normalised path, then the route
// table; JSON bodies go through the body reader.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/error.h"
#include "utility/api/api_context.h"
#include "utility/api/server_limits.h"

namespace bm::utility {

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
