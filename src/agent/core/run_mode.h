#pragma once
// Run mode: wait for registration, fetch the lists, start the long-lived services, then
// run edge sessions one after another, cleaning up and pausing between them.
#include <chrono>
#include <cstddef>

#include <asio/awaitable.hpp>

#include "agent/core/end_config.h"
#include "common/error.h"

namespace bm::agent {

// The pieces run mode drives. AgentServices (agent_services.h) is the real one.
class RunModeBackend {
 public:
  virtual ~RunModeBackend() = default;
  // Reads the registration store afresh; true once it holds an end UUID.
  virtual bool read_registration() = 0;
  // Fetches edges and channel authorizations (each falling back to the cache) and saves the cache.
  virtual asio::awaitable<void> fetch_lists() = 0;
  // Reads the configuration file and the logging levels.
  virtual EndConfig load_configuration() = 0;
  // Builds the mapper and DNS table, starts the refresh, the shared state and the status server.
  virtual asio::awaitable<void> start_services(const EndConfig& config) = 0;
  // Opens the packet-filter device and adds a route for every target network. Ends the
  // process with exit code 1 when no device can be prepared.
  virtual void open_packet_device(const EndConfig& config) = 0;
  // One edge session; returns when it ends (after its capture thread has stopped).
  virtual asio::awaitable<Result<void>> run_edge_session() = 0;
  // Cancels every channel session and empties the map; returns how many there were.
  virtual asio::awaitable<std::size_t> clear_channel_sessions() = 0;
  // Empties the pending data streams; returns how many there were.
  virtual asio::awaitable<std::size_t> clear_pending_streams() = 0;
  virtual void close_packet_device() = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// Never returns by itself; ends only by an exception (or the process ending).
asio::awaitable<void> run_agent(RunModeBackend& backend, Sleeper& sleeper);

}  // namespace bm::agent
