#pragma once
// The agent's view of brindlemoors-end.yaml: the target networks and the per-area
// logging levels. Other keys belong to the daemon and the utility.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipv4.h"

namespace bm::agent {

inline constexpr std::string_view kEndConfigFile = "brindlemoors-end.yaml";

struct Ipv4Network {
  Ipv4Address address;  // as written; host bits are kept
  Ipv4Address mask;
  bool operator==(const Ipv4Network&) const = default;
};

struct EndConfig {
  std::vector<Ipv4Network> target_networks;
  Ipv4Address base_address;
  Ipv4Address dns_server_address;  // only printed by the agent
};

EndConfig default_end_config();

// "a.b.c.d/p" with a strict address and a prefix of 0 to 32 (optional "+", leading
// zeros allowed). No trimming: the caller trims.
std::optional<Ipv4Network> parse_cidr(std::string_view text);

// Broadcast address of the network with 1 taken from its last octet (mod 256).
Ipv4Address dns_address_of(const Ipv4Network& network);

// Reads the file (brindlemoors-end.yaml in the working directory by default). Never
// fails: falls back to the default configuration and prints notes on the console.
EndConfig load_end_config(const std::filesystem::path& file = kEndConfigFile);

// Sets the level of each area named under DebugLogging. Any defect leaves all five
// settings unchanged, silently.
void load_logging_levels(const std::filesystem::path& file);

// The bearer text this end puts into its control requests to the edge: the value of
// EdgeBearer, a non-empty text of printable ASCII. None when the file, the key or a
// usable value is missing.
std::optional<std::string> load_edge_bearer(const std::filesystem::path& file = kEndConfigFile);

}  // namespace bm::agent
