#pragma once
// The agent's view of brindlemoors-end.yaml: the target networks (read as every program
// reads them), the per-area logging levels and the edge bearer. Other keys belong to the
// daemon and the utility.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/end_config.h"
#include "shared/product_paths.h"

namespace bm::agent {

using shared::EndConfig;
using shared::Ipv4Network;

inline constexpr std::string_view kEndConfigFile = shared::kConfigFileName;

// Reads the target networks (brindlemoors-end.yaml in the working directory by default).
// Never fails: falls back to the default configuration and prints notes on the console.
EndConfig load_end_config(const std::filesystem::path& file = kEndConfigFile);

// Sets the level of each area named under DebugLogging. Any defect leaves all five
// settings unchanged, silently.
void load_logging_levels(const std::filesystem::path& file);

// The bearer text this end puts into its control requests to the edge: the value of
// EdgeBearer, a non-empty text of printable ASCII. None when the file, the key or a
// usable value is missing.
std::optional<std::string> load_edge_bearer(const std::filesystem::path& file = kEndConfigFile);

}  // namespace bm::agent
