/*
 * Turns the YAML configuration text into a DaemonConfig. load_config reads the file, checks its
 * owner if asked, parses the mapping and has a helper pull out each setting; the first failure
 * ends the load with its text. The logs directory is created only after these steps, so a refused
 * file leaves no new directory behind.
 */
#include "daemon/daemon_config.h"

#include <sys/stat.h>

#include <charconv>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/file_read.h"
#include "daemon/log_file.h"
#include "daemon/refused_link.h"
#include "shared/end_config.h"
#include "shared/product_paths.h"
#include "shared/resolver_domains.h"
#include "shared/yaml_document.h"

namespace bm::daemon {
namespace {


// A nested record: a mapping without a key given twice.
Result<void> check_record(const YAML::Node& node, std::string_view key, std::string_view struct_name) {
  // key and struct_name serve only the error texts; the keys inside the record are not checked
  // against a list, so unknown ones pass here.
  if (!node.IsMap()) return fail(fmt::format("{}: invalid type: expected {}", key, struct_name));
  std::set<std::string> seen;
  for (const auto& entry : node) {
    if (!seen.insert(entry.first.Scalar()).second)
      return fail(fmt::format("{}: duplicate field `{}`", key, entry.first.Scalar()));
  }
  return {};
}

Result<std::string> home_directory_of(const YAML::Node& root) {
  YAML::Node directory = shared::yaml_field(root, "Directory");
  if (shared::yaml_is_null(directory)) return fail("missing field `Directory`");
  if (auto record = check_record(directory, "Directory", "struct DirectoryConfig"); !record) return std::unexpected(record.error());
  YAML::Node home = shared::yaml_field(directory, "HomeDirectory");
  // An absent key and a null value are told apart, so that the error says whether the line is
  // missing or its value is wrong.
  if (!home.IsDefined()) return fail("Directory: missing field `HomeDirectory`");
  if (!home.IsScalar() || home.IsNull()) return fail("Directory.HomeDirectory: invalid type: expected a string");
  return home.Scalar();
}

// An unsigned 32-bit number written as a plain decimal scalar.
Result<std::uint32_t> generations_of(const YAML::Node& root) {
  YAML::Node rotation = shared::yaml_field(root, "LogRotation");
  // A null section, or a null value inside it, gives the default of 4 and not an error.
  if (shared::yaml_is_null(rotation)) return 4;
  if (auto record = check_record(rotation, "LogRotation", "struct LogRotationConfig"); !record)
    return std::unexpected(record.error());
  YAML::Node value = shared::yaml_field(rotation, "Generations");
  if (shared::yaml_is_null(value)) return 4;
  // yaml-cpp gives a quoted scalar the tag "!", so a plain 4 is taken while "4" in quotes is text
  // and is refused.
  if (!value.IsScalar() || value.Tag() == "!") return fail("LogRotation.Generations: invalid type: expected u32");
  std::string_view text = value.Scalar();
  // from_chars accepts no leading plus sign, so "+7" is cut to "7" first. Only one sign is
  // removed, and "++7" still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first character that is no digit, so end must have reached the end of
  // the text: "4x" stops at the x. A number too large for 32 bits, such as 4294967296, comes back
  // as an error in ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail(fmt::format("LogRotation.Generations: invalid value: `{}`, expected u32", value.Scalar()));
  return number;
}

Result<void> check_owner(const std::filesystem::path& path, uid_t owner) {
  struct stat info {};
  // lstat looks at the path itself, so a symbolic link is judged by its own owner and mode and not
  // by those of its target.
  if (::lstat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (info.st_uid != owner) return fail(fmt::format("{} is not owned by user {}", path.string(), owner));
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(fmt::format("{} can be written by group or others", path.string()));
  return {};
}

}  // namespace

std::string resolver_address(const std::vector<std::string>& target_networks) {
  for (const auto& entry : target_networks) {
    if (auto network = shared::parse_target_network(entry)) return shared::dns_address_of(*network).to_string();
  }
  return shared::default_end_config().dns_server_address.to_string();
}

Result<DaemonConfig> load_config(const std::filesystem::path& path, const Result<std::filesystem::path>& executable,
                                 std::optional<uid_t> required_owner) {
  auto text = read_regular_file(path, shared::kMaxConfigFileBytes);
  if (!text) {
    // When refused_link_text has something to say about the path, its text replaces the general
    // read error.
    if (auto refused = refused_link_text(path)) return fail(*refused);
    return std::unexpected(text.error());
  }
  if (required_owner) {
    if (auto owned = check_owner(path, *required_owner); !owned) return std::unexpected(owned.error());
  }
  auto root = shared::load_yaml_mapping(*text, "struct BrindleMoorsEndConfig");
  if (!root) return std::unexpected(root.error());
  auto home = home_directory_of(*root);
  if (!home) return std::unexpected(home.error());
  auto generations = generations_of(*root);
  if (!generations) return std::unexpected(generations.error());
  auto networks = shared::yaml_text_list(*root, "TargetNetworks");
  if (!networks) return std::unexpected(networks.error());
  auto domains = shared::resolver_domains_of(*root);
  if (!domains) return std::unexpected(domains.error());
  // The agent is started only from beside the daemon, never from a path the file names.
  if (!executable) {
    // A failed lookup of the executable arrives as a Result and is reported only here, after
    // errors in the file itself.
    return fail(fmt::format("cannot find the daemon's own directory, where {} must lie: {}", kEndProgramName,
                            executable.error().message));
  }

  DaemonConfig config;
  config.home_directory = *home;
  config.exe_directory = executable->parent_path();
  config.logs_directory = std::filesystem::path(*home) / "logs";
  if (auto created = make_directories(config.logs_directory); !created) return std::unexpected(created.error());
  // Without a TargetNetworks list the empty vector makes resolver_address fall back to the default
  // address.
  config.dns_address = resolver_address(networks->value_or(std::vector<std::string>{}));
  config.dns_resolver_domains = *domains;
  config.log_generations = *generations;
  return config;
}

}  // namespace bm::daemon
