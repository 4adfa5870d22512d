#pragma once
// Where a Linux system keeps its identity: the firmware's product UUID, else the
// installation's machine id written as a UUID.
#include <filesystem>
#include <string>

#include "common/error.h"

namespace bm::platform {

inline constexpr const char* kProductUuidFile = "/sys/class/dmi/id/product_uuid";
inline constexpr const char* kMachineIdFile = "/etc/machine-id";

// The product UUID file's text without its line end when it is readable and not empty;
// otherwise the machine id file's 32 hex digits grouped 8-4-4-4-12; otherwise an error
// that names both files.
Result<std::string> machine_uuid_from_files(const std::filesystem::path& product_uuid_file,
                                            const std::filesystem::path& machine_id_file);

}  // namespace bm::platform
