#include "agent/core/end_config.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <set>

#include "agent/base/agent_log.h"
#include "common/file_read.h"
#include "common/utf8.h"

namespace bm::agent {
namespace {

struct ParseError {
  std::string message;
};

// Exactly one YAML document whose top level is a mapping with no duplicated key.
YAML::Node load_single_mapping(const std::string& text, std::string_view struct_name) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    throw ParseError{e.what()};
  }
  if (docs.empty()) throw ParseError{"EOF while parsing a value"};
  if (docs.size() > 1) throw ParseError{"deserializing from YAML containing more than one document is not supported"};
  const YAML::Node& root = docs.front();
  if (!root.IsMap())
    throw ParseError{fmt::format("invalid type: expected {}", struct_name)};
  std::set<std::string> seen;
  for (const auto& entry : root) {
    std::string key = entry.first.Scalar();
    if (!seen.insert(key).second) throw ParseError{fmt::format("duplicate field `{}`", key)};
  }
  return root;
}

bool is_null(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

// The first value under key (duplicates were refused before), or an undefined node.
YAML::Node field(const YAML::Node& map, std::string_view key) {
  for (const auto& entry : map)
    if (entry.first.Scalar() == key) return entry.second;
  return YAML::Node(YAML::NodeType::Undefined);
}

std::vector<std::string> target_network_texts(const YAML::Node& root) {
  YAML::Node list = field(root, "TargetNetworks");
  if (is_null(list)) return {};
  if (!list.IsSequence()) throw ParseError{"TargetNetworks: invalid type: expected a sequence"};
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.IsScalar() || item.IsNull())
      throw ParseError{"TargetNetworks: invalid type: expected a string"};
    out.push_back(item.Scalar());
  }
  return out;
}

// An integer 0–255 written as a plain (unquoted) scalar.
std::uint8_t level_value(const YAML::Node& node) {
  if (!node.IsScalar() || node.Tag() == "!") throw ParseError{"invalid type: expected u8"};
  std::string_view text = node.Scalar();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 255)
    throw ParseError{"invalid value: expected u8"};
  return static_cast<std::uint8_t>(value);
}

}  // namespace

EndConfig default_end_config() {
  Ipv4Network net{Ipv4Address{{172, 21, 0, 0}}, Ipv4Address{{255, 255, 0, 0}}};
  return EndConfig{{net}, net.address, dns_address_of(net)};
}

std::optional<Ipv4Network> parse_cidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  auto address = Ipv4Address::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  std::string_view prefix = text.substr(slash + 1);
  if (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
  if (prefix.empty() || prefix.front() == '+' || prefix.front() == '-') return std::nullopt;
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  if (ec != std::errc() || end != prefix.data() + prefix.size() || bits > 32) return std::nullopt;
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

EndConfig load_end_config(const std::filesystem::path& file) {
  const std::string name = file.string();
  auto text = read_whole_file(file);
  if (!text || !is_valid_utf8(*text)) {
    console_line(fmt::format("Config file {} not found, using defaults", name));
    return default_end_config();
  }
  std::vector<std::string> entries;
  try {
    entries = target_network_texts(load_single_mapping(*text, "struct YamlConfig"));
  } catch (const ParseError& e) {
    console_line(fmt::format("Failed to parse {}: {}, using defaults", name, e.message));
    return default_end_config();
  }

  std::vector<Ipv4Network> networks;
  for (const auto& entry : entries) {
    std::string_view trimmed = entry;
    auto first = trimmed.find_first_not_of(" \t\r\n");
    trimmed = first == std::string_view::npos ? std::string_view{} : trimmed.substr(first);
    trimmed = trimmed.substr(0, trimmed.find_last_not_of(" \t\r\n") + 1);
    if (auto network = parse_cidr(trimmed)) {
      console_line(fmt::format("Target network: {}", entry));
      networks.push_back(*network);
    } else {
      console_line(fmt::format("Invalid CIDR notation: {}, skipping", entry));
    }
  }
  if (networks.empty()) {
    console_line("No valid TargetNetworks configured, using default 172.21.0.0/16");
    return default_end_config();
  }
  EndConfig config{networks, networks.front().address, dns_address_of(networks.front())};
  console_line(fmt::format("Pseudo network base address: {}", config.base_address.to_string()));
  console_line(fmt::format("DNS server address: {}", config.dns_server_address.to_string()));
  return config;
}

std::optional<std::string> load_edge_bearer(const std::filesystem::path& file) {
  auto text = read_whole_file(file);
  if (!text) return std::nullopt;
  try {
    YAML::Node value = field(load_single_mapping(*text, "struct YamlConfig"), "EdgeBearer");
    if (!value.IsScalar() || value.Scalar().empty()) return std::nullopt;
    const std::string& bearer = value.Scalar();
    // It goes into a header line of the control protocol: nothing that could end or split it.
    for (char c : bearer)
      if (c < 0x20 || c > 0x7e) return std::nullopt;
    return bearer;
  } catch (const ParseError&) {
    return std::nullopt;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

void load_logging_levels(const std::filesystem::path& file) {
  auto text = read_whole_file(file);
  if (!text) return;
  struct Setting {
    std::string_view key;
    LogArea area;
  };
  static constexpr std::array<Setting, 5> kSettings{{
      {"PacketHandler", LogArea::PacketHandler},
      {"BaseWebTransport", LogArea::BaseWebTransport},
      {"PseudoWebTransport", LogArea::PseudoWebTransport},
      {"ChannelSession", LogArea::ChannelSession},
      {"SendBuffer", LogArea::SendBuffer},
  }};
  std::array<std::optional<std::uint8_t>, 5> values;
  try {
    YAML::Node root = load_single_mapping(*text, "struct LoggingConfig");
    YAML::Node debug = field(root, "DebugLogging");
    if (is_null(debug)) return;
    if (!debug.IsMap()) return;
    std::set<std::string> seen;
    for (const auto& entry : debug)
      if (!seen.insert(entry.first.Scalar()).second) return;
    for (std::size_t i = 0; i < kSettings.size(); ++i) {
      YAML::Node value = field(debug, kSettings[i].key);
      if (!is_null(value)) values[i] = level_value(value);
    }
  } catch (const ParseError&) {
    return;
  } catch (const YAML::Exception&) {
    return;
  }
  for (std::size_t i = 0; i < kSettings.size(); ++i)
    if (values[i]) level_setting(kSettings[i].area).store(*values[i], std::memory_order_relaxed);
}

}  // namespace bm::agent
