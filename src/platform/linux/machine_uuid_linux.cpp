/*
 * Obtains a machine UUID from two files, the product UUID first and the machine id as the
 * fallback. LinuxMachineUuidSource only supplies the fixed paths; machine_uuid_from_files does the
 * work on whatever paths it is given. The product UUID is returned as read apart from trimming,
 * while the machine id must have the right form and is rewritten.
 */
#include "platform/linux/machine_uuid_linux.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/machine_uuid.h"

namespace bm::platform {

namespace {

// The file's first line without surrounding white space, or nullopt when it cannot be read.
std::optional<std::string> first_line_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The parameter is unsigned char because isspace is undefined for negative values, which a plain
  // char may hold.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  line.erase(line.begin(), std::find_if(line.begin(), line.end(), not_space));
  // base() of the reverse search points just past the last non-space character, so only the tail
  // is erased.
  line.erase(std::find_if(line.rbegin(), line.rend(), not_space).base(), line.end());
  return line;
}

// Groups 32 hex digits as 8-4-4-4-12, keeping their case: 0123456789abcdef0123456789abcdef becomes
// 01234567-89ab-cdef-0123-456789abcdef. Any other length or character gives nullopt.
std::optional<std::string> machine_id_as_uuid(std::string_view id) {
  if (id.size() != 32) return std::nullopt;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4),
                     id.substr(16, 4), id.substr(20));
}

class LinuxMachineUuidSource final : public MachineUuidSource {
 public:
  Result<std::string> machine_uuid() override {
    return machine_uuid_from_files(kProductUuidFile, kMachineIdFile);
  }
};

}  // namespace

Result<std::string> machine_uuid_from_files(const std::filesystem::path& product_uuid_file,
                                            const std::filesystem::path& machine_id_file) {
  // A readable file whose first line is blank counts as having no UUID, and the machine id is
  // tried next.
  if (auto product_uuid = first_line_of(product_uuid_file); product_uuid && !product_uuid->empty()) {
    return *product_uuid;
  }
  if (auto machine_id = first_line_of(machine_id_file)) {
    if (auto uuid = machine_id_as_uuid(*machine_id)) return *uuid;
  }
  return fail(fmt::format("No machine UUID: {} is not readable and {} holds no machine id",
                          product_uuid_file.string(), machine_id_file.string()));
}

MachineUuidSource& system_machine_uuid_source() {
  static LinuxMachineUuidSource source;
  return source;
}

}  // namespace bm::platform
