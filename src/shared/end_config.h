#pragma once
// The target networks of brindlemoors-end.yaml and the addresses derived from them, read
// the same way by the agent (pseudo addresses, routes, DNS) and the daemon (resolver files).
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/ipv4.h"

namespace bm::shared {

struct Ipv4Network {
  Ipv4Address address;  // as written; host bits are kept
  Ipv4Address mask;
  bool operator==(const Ipv4Network&) const = default;
};

struct EndConfig {
  std::vector<Ipv4Network> target_networks;
  Ipv4Address base_address;
  Ipv4Address dns_server_address;
};

EndConfig default_end_config();

// "a.b.c.d/p" with a strict address and a prefix of 0 to 32 (optional "+", leading
// zeros allowed). No trimming: the caller trims.
std::optional<Ipv4Network> parse_cidr(std::string_view text);

// Broadcast address of the network with 1 taken from its last octet (mod 256).
Ipv4Address dns_address_of(const Ipv4Network& network);

// Receives the reader's notes (networks taken or skipped, fallbacks) for the console.
using ConfigNoteSink = std::function<void(std::string_view note)>;

// Reads the file. Never fails: falls back to the default configuration, which routes and
// answers for 172.21.0.0/16, and says why through the note sink.
EndConfig load_end_config(const std::filesystem::path& file, const ConfigNoteSink& note = {});

}  // namespace bm::shared
