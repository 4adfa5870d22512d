/*
 * Supplies the DNS domains to resolve, from the configuration or from a built-in default.
 * resolver_domains_of reports a malformed list to its caller, while load_resolver_domains turns
 * every such failure into the default list.
 */
#include "shared/resolver_domains.h"

#include "common/file_read.h"
#include "shared/product_paths.h"
#include "shared/yaml_document.h"

namespace bm::shared {

std::vector<std::string> default_resolver_domains() { return {"brindlemoors.internal"}; }

Result<std::vector<std::string>> resolver_domains_of(const YAML::Node& root) {
  auto list = yaml_text_list(root, "DnsResolverDomains");
  if (!list) return std::unexpected(list.error());
  // The default replaces only an absent value; a list that is present but empty stays empty.
  return list->value_or(default_resolver_domains());
}

std::vector<std::string> load_resolver_domains(const std::filesystem::path& file) {
  auto text = read_regular_file(file, kMaxConfigFileBytes);
  if (!text) return default_resolver_domains();
  auto root = load_yaml_mapping(*text, "struct YamlConfig");
  if (!root) return default_resolver_domains();
  return resolver_domains_of(*root).value_or(default_resolver_domains());
}

}  // namespace bm::shared
