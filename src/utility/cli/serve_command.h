#pragma once
// `serve`: the local API server as a process of its own, for the window (started with
// administrator rights) or by hand, headless.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/display_session.h"

namespace bm::utility {

struct ServeOptions {
  std::uint16_t port = 9091;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::filesystem::path> token_file;
  platform::DisplaySession session;
};

// Ends with code 0 when the parent process is gone or a signal stops the server; with
// code 1 when the port already accepts connections or on a server error.
int serve_command(const ServeOptions& options);

}  // namespace bm::utility
