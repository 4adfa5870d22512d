#pragma once
// The daemon's view of brindlemoors-end.yaml, read strictly: a missing required key, a
// key given twice or a value of the wrong type makes the file unreadable.
#include <sys/types.h>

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

// The resolver address from the TargetNetworks entries: the agent's own DNS address (the
// first valid entry, else the agent's default network), so that the resolver files never
// point outside the network the agent captures.
std::string resolver_address(const std::vector<std::string>& target_networks);

// Reads the file at path strictly, takes the executable's directory as the place of the
// agent, creates the logs directory and computes the resolver address. With an owner
// given, the file must belong to it and be writable by nobody else. Errors are texts.
Result<DaemonConfig> load_config(const std::filesystem::path& path, const Result<std::filesystem::path>& executable,
                                 std::optional<uid_t> required_owner);

}  // namespace bm::daemon
