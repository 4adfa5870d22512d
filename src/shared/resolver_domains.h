#pragma once
// The DNS domains of DnsResolverDomains in brindlemoors-end.yaml: the daemon installs a
// resolver file for each of them, and the agent answers "<end UUID>.<domain>" as it
// answers "<end UUID>".
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace bm::shared {

// Used when the key is absent or null.
std::vector<std::string> default_resolver_domains();

// The domains of the configuration's mapping; an empty list means none.
Result<std::vector<std::string>> resolver_domains_of(const YAML::Node& root);

// The agent's reading: the file's domains, or the default list when the file or the key
// cannot be read.
std::vector<std::string> load_resolver_domains(const std::filesystem::path& file);

}  // namespace bm::shared
