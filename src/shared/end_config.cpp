/*
 * Turns the target networks of a YAML file into the configuration used for routing and DNS.
 * load_end_config reads and checks the text, takes the list of networks from it, and parses each
 * entry on its own, so one bad entry does not spoil the others. The first valid network supplies
 * both the base address and the DNS address. When nothing usable is left, the default
 * configuration is returned whole.
 */
#include "shared/end_config.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "common/file_read.h"
#include "common/utf8.h"
#include "shared/product_paths.h"
#include "shared/yaml_document.h"

namespace bm::shared {
namespace {

// A missing or null key gives an empty list, not an error. One entry that is not a string fails
// the whole list, unlike a string that is no valid network, which the caller merely skips.
Result<std::vector<std::string>> target_network_texts(const YAML::Node& root) {
  YAML::Node list = yaml_field(root, "TargetNetworks");
  if (yaml_is_null(list)) return std::vector<std::string>{};
  if (!list.IsSequence()) return fail("TargetNetworks: invalid type: expected a sequence");
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.IsScalar() || item.IsNull()) return fail("TargetNetworks: invalid type: expected a string");
    out.push_back(item.Scalar());
  }
  return out;
}

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  text = text.substr(first);
  return text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
}

}  // namespace

EndConfig default_end_config() {
  Ipv4Network net{Ipv4Address{{172, 21, 0, 0}}, Ipv4Address{{255, 255, 0, 0}}};
  return EndConfig{{net}, net.address, dns_address_of(net)};
}

std::optional<Ipv4Network> parse_cidr(std::string_view text) {
  // Exactly one slash is required.
  auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  auto address = Ipv4Address::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  std::string_view prefix = text.substr(slash + 1);
  // from_chars does not accept a plus sign, so one is removed by hand; the next check refuses a
  // second sign, as in "/+-8".
  if (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
  if (prefix.empty() || prefix.front() == '+' || prefix.front() == '-') return std::nullopt;
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  // Comparing end with the end of the text refuses trailing characters, as in "16x".
  if (ec != std::errc() || end != prefix.data() + prefix.size() || bits > 32) return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. A prefix of 16
  // shifts by 16 and gives 255.255.0.0.
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return Ipv4Network{*address, Ipv4Address::from_uint32(mask)};
}

Ipv4Address dns_address_of(const Ipv4Network& network) {
  Ipv4Address out;
  for (std::size_t i = 0; i < 4; ++i)
    out.octets[i] = static_cast<std::uint8_t>(network.address.octets[i] | ~network.mask.octets[i]);
  out.octets[3] = static_cast<std::uint8_t>(out.octets[3] - 1);
  return out;
}

EndConfig load_end_config(const std::filesystem::path& file, const ConfigNoteSink& note) {
  auto say = [&](std::string text) {
    if (note) note(text);
  };
  const std::string name = file.string();
  auto text = read_regular_file(file, kMaxConfigFileBytes);
  // A file that is missing, cannot be read or is not valid UTF-8 gets the same note and the same
  // defaults.
  if (!text || !is_valid_utf8(*text)) {
    say(fmt::format("Config file {} not found, using defaults", name));
    return default_end_config();
  }
  auto root = load_yaml_mapping(*text, "struct YamlConfig");
  // Carries a YAML error over into entries, so both kinds of failure are reported in one place
  // below.
  auto entries = root ? target_network_texts(*root) : std::unexpected(root.error());
  if (!entries) {
    say(fmt::format("Failed to parse {}: {}, using defaults", name, entries.error().message));
    return default_end_config();
  }

  std::vector<Ipv4Network> networks;
  for (const auto& entry : *entries) {
    if (auto network = parse_cidr(trim(entry))) {
      say(fmt::format("Target network: {}", entry));
      // Order and duplicates are kept; the order matters because the front entry decides the
      // derived addresses.
      networks.push_back(*network);
    } else {
      say(fmt::format("Invalid CIDR notation: {}, skipping", entry));
    }
  }
  if (networks.empty()) {
    say("No valid TargetNetworks configured, using default 172.21.0.0/16");
    return default_end_config();
  }
  EndConfig config{networks, networks.front().address, dns_address_of(networks.front())};
  say(fmt::format("Pseudo network base address: {}", config.base_address.to_string()));
  say(fmt::format("DNS server address: {}", config.dns_server_address.to_string()));
  return config;
}

}  // namespace bm::shared
