#pragma once
// The host table that DNS queries for end UUIDs are answered from: end UUID to pseudo
// address, filled at start-up and by the refresh. Copies share the table.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

namespace bm::agent {

class DnsServer {
 public:
  DnsServer();

  using Hosts = std::unordered_map<std::string, asio::ip::address>;

  void add_host_entry(const std::string& name, const asio::ip::address& address);
  // The whole table at once: names not given no longer resolve, and no query sees a mix
  // of the old and the new table.
  void replace_all(Hosts hosts);
  // The domains the daemon's resolver files send here: "<name>.<domain>" is answered as
  // "<name>" for each of them.
  void set_resolver_domains(std::vector<std::string> domains);
  // Exact, case-sensitive lookup of the name, or of the name without a resolver domain
  // (matched without regard to ASCII case).
  std::optional<asio::ip::address> resolve(const std::string& name) const;
  // The reply packet to a captured query (a whole IPv4 packet): an A answer for a name in
  // the table asked for A (or any type), no answer for other types, REFUSED for a name
  // not in the table; nothing for a query that is malformed or truncated.
  std::optional<std::vector<std::uint8_t>> handle_query(std::span<const std::uint8_t> packet) const;
  // True when the packet's destination is an end's pseudo address in the table.
  bool is_addressed_to_an_end(std::span<const std::uint8_t> packet) const;
  // Queries over TCP are not served: the reset that refuses a captured TCP segment to
  // the responder (a whole IPv4 packet), so the client learns it at once instead of
  // waiting out its connect time-out; nothing for a reset or a malformed segment.
  static std::optional<std::vector<std::uint8_t>> refuse_tcp(std::span<const std::uint8_t> packet);

 private:
  // Held only for one lookup or insert, never across a wait.
  struct Table {
    mutable std::mutex mutex;
    Hosts hosts;
    std::vector<std::string> domains;
  };
  std::shared_ptr<Table> table_;
};

}  // namespace bm::agent
