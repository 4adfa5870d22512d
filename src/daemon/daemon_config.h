#pragma once
// The daemon's view of brindlemoors-end.yaml, read strictly: a missing required key, a
// key given twice or a value of the wrong type makes the file unreadable.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace bm::daemon {

inline constexpr std::string_view kEndProgramName = "brindlemoors-end";

struct DaemonConfig {
  std::string home_directory;
  std::filesystem::path exe_directory;
  std::filesystem::path logs_directory;
  std::string end_program_name{kEndProgramName};
  std::string dns_address;
  std::vector<std::string> dns_resolver_domains;
  std::uint32_t log_generations = 4;
};

}  // namespace bm::daemon
