#pragma once
// The strict YAML form of brindlemoors-end.yaml: exactly one document whose top level is
// a mapping without duplicate keys.
#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::shared {

// The single document's mapping. struct_name names the expected record in the error
// ("invalid type: expected {struct_name}"). Every failure of the YAML library, and a text
// that would make it produce documents without end, is an error value.
Result<YAML::Node> load_yaml_mapping(const std::string& text, std::string_view struct_name);

// The value under key (duplicates were refused before), or an undefined node.
YAML::Node yaml_field(const YAML::Node& map, std::string_view key);

bool yaml_is_null(const YAML::Node& node);

}  // namespace bm::shared
