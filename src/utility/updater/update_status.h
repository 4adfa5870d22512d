#pragma once
// What the updater reports: the outcome of a check and the stage of an installation
// started by this process, with their JSON form (keys in field order, absent as null).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace bm::utility {

struct InstallStatus {
  std::string state = "idle";  // "idle", "installing", "installed" or "failed"
  std::optional<std::string> version;
  std::optional<std::string> error;
  bool reboot_required = false;
};

struct UpdateStatus {
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  bool security = false;
  std::optional<std::string> notes_url;
  std::optional<std::uint64_t> package_size;
  std::optional<std::string> error;
  InstallStatus install;
};

nlohmann::ordered_json to_json(const InstallStatus& status);
nlohmann::ordered_json to_json(const UpdateStatus& status);

}  // namespace bm::utility
