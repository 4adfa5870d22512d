#pragma once
// The run-time facts the edge-session code records and the status document reports:
// whether an edge session is up, its endpoint, and the traffic of channel sessions that
// no longer exist. Copies share every handle.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bm::agent {

class SharedState {
 public:
  // Not connected, no endpoint, both totals 0.
  static SharedState create();
  SharedState clone() const { return *this; }

  bool edge_connected() const { return edge_connected_->load(); }
  void set_edge_connected(bool connected) { edge_connected_->store(connected); }

  std::optional<std::string> edge_endpoint() const;
  void set_edge_endpoint(std::optional<std::string> endpoint);

  std::uint64_t closed_bytes_sent() const { return closed_bytes_sent_->load(); }
  std::uint64_t closed_bytes_received() const { return closed_bytes_received_->load(); }
  // The totals only grow (wrapping modulo 2^64 like every byte count).
  void add_closed_bytes(std::uint64_t sent, std::uint64_t received);

 private:
  struct Endpoint {
    mutable std::mutex mutex;
    std::optional<std::string> value;
  };
  SharedState() = default;

  std::shared_ptr<std::atomic<bool>> edge_connected_;
  std::shared_ptr<Endpoint> edge_endpoint_;
  std::shared_ptr<std::atomic<std::uint64_t>> closed_bytes_sent_;
  std::shared_ptr<std::atomic<std::uint64_t>> closed_bytes_received_;
};

}  // namespace bm::agent
