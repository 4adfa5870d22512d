#pragma once
// The local server's TCP port on 127.0.0.1: choosing a free one and waiting until the
// server accepts connections on it.
#include <chrono>
#include <cstdint>

#include "common/error.h"
#include "common/unique_fd.h"

namespace bm::utility::gui {

// How often something is tried and how long to sleep after each failed try.
struct Attempts {
  int count;
  std::chrono::milliseconds pause;
};

inline constexpr Attempts kPortWait{40, std::chrono::milliseconds(250)};

// A port the system gave to a listener on 127.0.0.1:0 that is closed again. It is only
// free by convention until the server binds it.
Result<std::uint16_t> pick_free_port();

// A blocking TCP connection to 127.0.0.1:port.
Result<UniqueFd> connect_loopback(std::uint16_t port);

// True once a connection to the port succeeds (closed at once, then 200 ms to settle).
bool wait_for_port(std::uint16_t port, Attempts attempts = kPortWait);

}  // namespace bm::utility::gui
