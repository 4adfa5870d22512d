#pragma once
// The status socket: a Unix stream socket on which the agent answers every connection
// with one compact JSON status document and closes it. Clients send nothing.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "agent/core/status_info.h"
#include "shared/product_paths.h"

namespace bm::agent {

using StatusListener = asio::local::stream_protocol::acceptor;

// The socket file is created owner-only: the agent runs as root, and so do its readers.
inline constexpr unsigned kStatusSocketMode = 0600;

// Removes whatever is at path and binds there, up to 10 attempts 200 ms apart while the
// address is in use. None (after a WARN line) when it cannot be bound.
asio::awaitable<std::optional<StatusListener>> bind_status_socket(std::string path = std::string(shared::kStatusSocketPath));

// What every document is built from; copies share the live state.
struct StatusSources {
  RegistrationSummary registration;
  ChannelSessions sessions;
  SharedState state;
  ChannelMapper mapper;
};

// Accepts connections until the listener is closed, serving each in its own task.
asio::awaitable<void> serve_status(StatusListener listener, StatusSources sources);

}  // namespace bm::agent
