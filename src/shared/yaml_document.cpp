#include "shared/yaml_document.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <exception>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "shared/yaml_nesting.h"

namespace bm::shared {
namespace {

// Counts documents without building them.
class DocumentCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// 0, 1 or 2 (meaning "more than one"). Never asks for a third document: some texts (a
// lone ",") make the library produce empty documents without end.
int count_documents(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter;
  int documents = 0;
  while (documents < 2 && parser.HandleNextDocument(counter)) ++documents;
  return documents;
}

}  // namespace

Result<YAML::Node> load_yaml_mapping(const std::string& text, std::string_view struct_name) {
  if (!yaml_nesting_within(text)) return fail(fmt::format("nesting deeper than {} levels", kMaxYamlNesting));
  try {
    int documents = count_documents(text);
    if (documents == 0) return fail("EOF while parsing a value");
    if (documents > 1)
      return fail("deserializing from YAML containing more than one document is not supported");
    YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return fail(fmt::format("invalid type: expected {}", struct_name));
    std::set<std::string> seen;
    for (const auto& entry : root) {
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
  if (yaml_is_null(list)) return std::optional<std::vector<std::string>>{};
  if (!list.IsSequence()) return fail(fmt::format("{}: invalid type: expected a sequence", key));
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.IsScalar() || item.IsNull()) return fail(fmt::format("{}: invalid type: expected a string", key));
    out.push_back(item.Scalar());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace bm::shared
