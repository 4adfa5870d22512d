// The configuration writer's round trip: what it writes for a readable file reads back
// through every reader's checks with the same content and the new TargetNetworks; and
// the nesting check never passes a text that the YAML library nests deeper than the
// limit. The first byte chooses the limit, the rest is the file.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/utf8.h"
#include "fuzz_input.h"
#include "shared/yaml_document.h"
#include "shared/yaml_nesting.h"
#include "utility/api/config_text.h"

namespace {

// How deeply the library nests collections (all, and flow ones) up to where it stops.
class Depth final : public YAML::EventHandler {
 public:
  std::size_t deepest = 0;
  std::size_t deepest_flow = 0;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value style) override {
    open(style);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value style) override {
    open(style);
  }
  void OnMapEnd() override { close(); }

 private:
  void open(YAML::EmitterStyle::value style) {
    flows_.push_back(style == YAML::EmitterStyle::Flow);
    deepest = std::max(deepest, flows_.size());
    deepest_flow = std::max(deepest_flow, static_cast<std::size_t>(std::count(flows_.begin(), flows_.end(), true)));
  }
  void close() {
    if (!flows_.empty()) flows_.pop_back();
  }
  std::vector<bool> flows_;
};

Depth library_depth(const std::string& text) {
  Depth depth;
  std::istringstream in(text);
  try {
    YAML::Parser parser(in);
    for (int documents = 0; documents < 2 && parser.HandleNextDocument(depth); ++documents) {
    }
  } catch (const std::exception&) {
  }
  return depth;
}

// Tags, keys and scalars of a node (plain and quoted strings alike); "" once the budget
// is spent or past a depth no file nests to (aliases can make a small text a huge tree,
// and an alias inside its own anchored node a cycle).
std::string shape(const YAML::Node& node, std::size_t& budget, std::size_t depth = 0) {
  if (budget == 0 || depth > 2 * bm::shared::kMaxYamlNesting) return "";
  --budget;
  std::string out = (node.Tag() == "?" || node.Tag() == "!" ? "" : node.Tag()) + "(";
  if (node.IsNull()) out += "~";
  if (node.IsScalar()) out += node.Scalar();
  for (const auto& item : node)
    out += node.IsMap() ? shape(item.first, budget, depth + 1) + ":" + shape(item.second, budget, depth + 1) + ","
                        : shape(item, budget, depth + 1) + ",";
  return out + ")";
}

std::string kept(YAML::Node root, std::size_t& budget) {
  root.remove("TargetNetworks");
  return shape(root, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = 1 + data[0] % 40;
  const std::string text(bm::fuzz::text(data + 1, size - 1));

  Depth depth = library_depth(text);
  if (depth.deepest > limit && bm::shared::yaml_nesting_within(text, limit)) std::abort();
  // The quick pass counts brackets; the library may open one implicit flow mapping
  // inside each of them as well ("[[" is a sequence, a mapping, a sequence), which the
  // event check counts, so it never sees more than twice the brackets.
  if (depth.deepest_flow > 2 * limit && bm::shared::yaml_flow_nesting_within(text, limit)) std::abort();

  if (!bm::is_valid_utf8(text)) return 0;
  auto before = bm::shared::load_yaml_mapping(text, "struct YamlConfig");
  if (!before) return 0;
  const std::vector<std::string> networks = {"10.0.0.0/8", "10.0.0.0/+8"};
  auto written = bm::utility::config_text_with_networks(text, networks);
  if (!written) return 0;  // refused: the file is left as it was
  if (!bm::is_valid_utf8(*written)) std::abort();
  auto after = bm::shared::load_yaml_mapping(*written, "struct YamlConfig");
  if (!after) std::abort();
  auto list = bm::shared::yaml_text_list(*after, "TargetNetworks");
  if (!list || !*list || **list != networks) std::abort();
  std::size_t budget_before = 100000, budget_after = 100000;
  std::string kept_before = kept(*before, budget_before), kept_after = kept(*after, budget_after);
  if (budget_before > 0 && budget_after > 0 && kept_before != kept_after) std::abort();
  return 0;
}
