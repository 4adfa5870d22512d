/*
 * Loads a YAML text that must be one mapping and looks up its fields. load_yaml_mapping() measures
 * the text before building nodes and refuses repeated top-level keys, which lets yaml_field()
 * return the first match. yaml_text_list() uses that lookup to read an optional list of strings.
 */
#include "shared/yaml_document.h"

#include <exception>
#include <set>

#include <fmt/format.h>

#include "shared/yaml_nesting.h"

namespace bm::shared {

Result<YAML::Node> load_yaml_mapping(const std::string& text, std::string_view struct_name) {
  // The nesting is known before the library builds nodes from the text.
  auto documents = yaml_documents_within(text);
  if (!documents) return std::unexpected(documents.error());
  try {
    if (*documents == 0) return fail("EOF while parsing a value");
    if (*documents > 1)
      return fail("deserializing from YAML containing more than one document is not supported");
    YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return fail(fmt::format("invalid type: expected {}", struct_name));
    std::set<std::string> seen;
    for (const auto& entry : root) {
      // Keys are compared by their scalar text, so a plain port and a quoted "port" are the same
      // field.
      std::string key = entry.first.Scalar();
      if (!seen.insert(key).second) return fail(fmt::format("duplicate field `{}`", key));
    }
    return root;
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

YAML::Node yaml_field(const YAML::Node& map, std::string_view key) {
  for (const auto& entry : map)
    if (entry.first.Scalar() == key) return entry.second;
  return YAML::Node(YAML::NodeType::Undefined);
}

bool yaml_is_null(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

Result<std::optional<std::vector<std::string>>> yaml_text_list(const YAML::Node& map, std::string_view key) {
  YAML::Node list = yaml_field(map, key);
  // A missing key and an explicit null both give an empty optional, while [] gives a present but
  // empty vector.
  if (yaml_is_null(list)) return std::optional<std::vector<std::string>>{};
  if (!list.IsSequence()) return fail(fmt::format("{}: invalid type: expected a sequence", key));
  std::vector<std::string> out;
  for (const auto& item : list) {
    // Non-null scalars are taken as their text, so an item 8080 becomes the string "8080"; a
    // nested list or mapping is refused.
    if (!item.IsScalar() || item.IsNull()) return fail(fmt::format("{}: invalid type: expected a string", key));
    out.push_back(item.Scalar());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace bm::shared
