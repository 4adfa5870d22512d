#pragma once
// Internal: the session tickets a client got from each server, by server name, so the
// next connection to that name can resume instead of repeating the certificate work.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace bm::quic {

class SessionTicketStore {
 public:
  // Connections of one client on any thread share the store.
  std::vector<std::uint8_t> find(const std::string& server_name) const;
  // The newest ticket of a name replaces the one before.
  void keep(const std::string& server_name, std::vector<std::uint8_t> resumption_data);

  // Past this many names the store starts afresh: a client talks to few servers.
  static constexpr std::size_t kMaxNames = 4096;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::uint8_t>> tickets_;
};

}  // namespace bm::quic
