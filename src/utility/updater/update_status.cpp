/*
 * Turns the updater's status structures into JSON objects, with the installation status nested
 * inside the check's. The ordered JSON type keeps keys as inserted, so the order of the
 * assignments is the order of the output.
 */
#include "utility/updater/update_status.h"

namespace bm::utility {
namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  // Both branches are spelled as JSON values to give the conditional one type; an empty optional
  // keeps its key.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const InstallStatus& status) {
  nlohmann::ordered_json out;
  out["state"] = status.state;
  out["version"] = or_null(status.version);
  out["error"] = or_null(status.error);
  out["reboot_required"] = status.reboot_required;
  return out;
}

nlohmann::ordered_json to_json(const UpdateStatus& status) {
  nlohmann::ordered_json out;
  out["current_version"] = status.current_version;
  out["latest_version"] = or_null(status.latest_version);
  out["update_available"] = status.update_available;
  out["security"] = status.security;
  out["notes_url"] = or_null(status.notes_url);
  out["package_size"] = or_null(status.package_size);
  out["error"] = or_null(status.error);
  out["install"] = to_json(status.install);
  return out;
}

}  // namespace bm::utility
