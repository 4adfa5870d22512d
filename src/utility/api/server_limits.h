#pragma once
// The local API server's limits: how many connections it keeps, how long a request may
// take to arrive, how long an idle connection or an unread reply is kept.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bm::utility {

struct ServerLimits {
  // Handlers that may wait (on the agent's socket, a child process, the network) run on
  // this many worker threads; the others run where the request arrived.
  std::size_t workers = 64;
  // Open connections. At the cap a new connection takes the place of the one that has
  // waited longest for a request; when every one is busy with a request it is refused.
  std::size_t max_connections = 256;
  // A request's head and body must arrive whole within this, however it is dripped.
  std::chrono::milliseconds request_time{std::chrono::seconds(10)};
  // A connection without a request is closed after this.
  std::chrono::milliseconds idle_time{std::chrono::seconds(5)};
  // A reply the client does not take within this ends the connection.
  std::chrono::milliseconds write_time{std::chrono::seconds(10)};
  // Requests at once on one HTTP/2 connection.
  std::uint32_t streams_per_connection = 32;
};

}  // namespace bm::utility
