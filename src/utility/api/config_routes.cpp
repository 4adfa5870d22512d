#include "utility/api/config_routes.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/ipv4.h"
#include "common/utf8.h"
#include "shared/end_config.h"
#include "shared/product_paths.h"
#include "shared/yaml_document.h"
#include "utility/api/config_text.h"
#include "utility/api/home_directory.h"

namespace bm::utility {
namespace {

constexpr std::string_view kTargetNetworks = "TargetNetworks";
constexpr std::string_view kDefaultNetwork = "172.21.0.0/16";
constexpr std::string_view kYamlStruct = "struct YamlConfig";
// A new file: readable by the daemon and the agent (root) and by the user's tools; it
// holds no secret. A replaced file keeps its own mode and owner.
constexpr mode_t kConfigMode = 0644;

ApiReply networks_reply(const nlohmann::json& networks) {
  nlohmann::ordered_json body;
  body["target_networks"] = networks;
  return json_reply(200, body);
}

// The stored list when it is one, of scalars; otherwise nothing.
std::optional<nlohmann::json> stored_networks(const YAML::Node& config) {
  YAML::Node value = shared::yaml_field(config, kTargetNetworks);
  if (!value.IsDefined() || shared::yaml_is_null(value) || !value.IsSequence()) return std::nullopt;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : value) {
    if (!item.IsScalar()) return std::nullopt;
    list.push_back(item.Scalar());
  }
  return list;
}

// Blank lines and comments only: a file that holds nothing to keep.
bool holds_nothing(std::string_view text) {
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    auto first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return false;
  }
  return true;
}

// The file's text when it holds a mapping to change, empty when there is no file or
// nothing in it, or an error for a file that exists but cannot be read as a mapping of
// UTF-8 text (it is never replaced).
Result<std::string> current_text(const std::filesystem::path& path) {
  auto text = read_regular_file(path, shared::kMaxConfigFileBytes);
  if (!text) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return std::string();
    return std::unexpected(text.error());
  }
  if (!is_valid_utf8(*text)) return fail("the file is not valid UTF-8");
  if (holds_nothing(*text)) return std::string();
  if (auto mapping = shared::load_yaml_mapping(*text, kYamlStruct); !mapping) return std::unexpected(mapping.error());
  return text;
}

struct FileKeeping {
  mode_t mode = kConfigMode;
  std::optional<FileOwner> owner;
};

FileKeeping kept_from(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return {static_cast<mode_t>(info.st_mode & 07777), FileOwner{info.st_uid, info.st_gid}};
}

}  // namespace

RecordSpec advanced_config_spec() {
  return {"struct AdvancedConfig", {{"target_networks", FieldType::TextList, true}}};
}

std::optional<std::string> target_network_error(std::string_view entry) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos || entry.find('/', slash + 1) != std::string_view::npos)
    return fmt::format("Invalid CIDR notation: {}", entry);
  if (!Ipv4Address::parse(entry.substr(0, slash))) return fmt::format("Invalid IP address in: {}", entry);
  if (!shared::parse_cidr(entry)) return fmt::format("Invalid prefix length in: {}", entry);
  return std::nullopt;
}

ApiReply get_config(const ApiRequest&, const ApiContext& context) {
  nlohmann::json fallback = nlohmann::json::array({kDefaultNetwork});
  auto text = read_regular_file(context.config_path(), shared::kMaxConfigFileBytes);
  if (!text || !is_valid_utf8(*text)) return networks_reply(fallback);
  auto config = shared::load_yaml_mapping(*text, kYamlStruct);
  if (!config) return networks_reply(fallback);
  auto networks = stored_networks(*config);
  return networks_reply(networks ? *networks : fallback);
}

ApiReply put_config(const ApiRequest& request, const ApiContext& context) {
  const nlohmann::json& networks = request.body["target_networks"];
  if (networks.empty()) return error_reply(400, "At least one target network is required");
  for (const auto& entry : networks)
    if (auto error = target_network_error(entry.get_ref<const std::string&>())) return error_reply(400, *error);

  auto current = current_text(context.config_path());
  if (!current)
    return error_reply(500, fmt::format("Failed to read config: {}; it was left unchanged", current.error().message));
  auto text = config_text_with_networks(*current, networks.get<std::vector<std::string>>());
  if (!text) return error_reply(500, fmt::format("Failed to serialize config: {}", text.error().message));

  (void)ensure_home_directory(context.home_directory);  // a failure shows in the write below
  FileKeeping keeping = kept_from(context.config_path());
  if (auto written = write_file_atomically(context.config_path(), *text, keeping.mode, keeping.owner); !written)
    return error_reply(500, fmt::format("Failed to write config: {}", written.error().message));
  return success_reply("Configuration saved. Restart the daemon for changes to take effect.");
}

}  // namespace bm::utility
