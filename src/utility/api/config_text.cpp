#include "utility/api/config_text.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <sstream>

namespace bm::utility {
namespace {

constexpr std::string_view kTargetNetworks = "TargetNetworks";

// Copies the parser's events to the emitter (as the library's own copy does, which keeps
// anchors and aliases as they are), choosing each scalar's form, and puts the new list
// in the top-level mapping.
class ConfigRewrite final : public YAML::EventHandler {
 public:
  ConfigRewrite(YAML::Emitter& out, const std::vector<std::string>& networks) : out_(out), networks_(networks) {}

  const std::string& error() const { return error_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (skipped(anchor)) return;
    begin_node();
    props("", anchor);
    out_ << YAML::Null;
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (skipped(0)) return;
    // The old list's nodes are not written: nothing may refer to them.
    if (dropped_anchors_.contains(anchor)) error_ = "another key refers to a node of the old TargetNetworks";
    begin_node();
    out_ << YAML::Alias(std::to_string(anchor));
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    if (skipped(anchor)) return;
    bool top_key = states_.size() == 1 && states_.back() == State::key;
    begin_node();
    props(tag, anchor);
    // "!" marks a quoted scalar: a string, whatever it looks like.
    if (tag == "!" && plain_form_reads_as_other_type(value)) out_ << YAML::DoubleQuoted;
    out_ << value;
    if (top_key && value == kTargetNetworks) {
      write_networks();
      skip_next_ = true;
    }
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (skipped_start(anchor)) return;
    begin_node();
    props(tag, anchor);
    out_ << YAML::BeginSeq;
    states_.push_back(State::item);
  }
  void OnSequenceEnd() override {
    if (skipped_end()) return;
    out_ << YAML::EndSeq;
    states_.pop_back();
  }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (skipped_start(anchor)) return;
    begin_node();
    props(tag, anchor);
    out_ << YAML::BeginMap;
    states_.push_back(State::key);
  }
  void OnMapEnd() override {
    if (skipped_end()) return;
    if (states_.size() == 1 && !networks_written_) {
      out_ << YAML::Key << std::string(kTargetNetworks);
      write_networks();
    }
    out_ << YAML::EndMap;
    states_.pop_back();
  }

 private:
  enum class State { key, value, item };

  void begin_node() {
    if (states_.empty()) return;
    State& state = states_.back();
    if (state == State::key) {
      out_ << YAML::Key;
      state = State::value;
    } else if (state == State::value) {
      out_ << YAML::Value;
      state = State::key;
    }
  }

  void props(const std::string& tag, YAML::anchor_t anchor) {
    if (!tag.empty() && tag != "?" && tag != "!") out_ << YAML::VerbatimTag(tag);
    if (anchor != YAML::NullAnchor) out_ << YAML::Anchor(std::to_string(anchor));
  }

  void write_networks() {
    out_ << YAML::Value << YAML::BeginSeq;
    for (const auto& network : networks_) out_ << network;
    out_ << YAML::EndSeq;
    states_.back() = State::key;
    networks_written_ = true;
  }

  // The old value of TargetNetworks is left out, node by node.
  bool skipped(YAML::anchor_t anchor) {
    if (skip_depth_ == 0 && !skip_next_) return false;
    if (anchor != YAML::NullAnchor) dropped_anchors_.insert(anchor);
    skip_next_ = false;
    return true;
  }
  bool skipped_start(YAML::anchor_t anchor) {
    if (skip_depth_ == 0 && !skip_next_) return false;
    skipped(anchor);
    ++skip_depth_;
    return true;
  }
  bool skipped_end() {
    if (skip_depth_ == 0) return false;
    --skip_depth_;
    return true;
  }

  YAML::Emitter& out_;
  const std::vector<std::string>& networks_;
  std::vector<State> states_;
  bool networks_written_ = false;
  bool skip_next_ = false;
  std::size_t skip_depth_ = 0;
  std::set<YAML::anchor_t> dropped_anchors_;
  std::string error_;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool plain_form_reads_as_other_type(std::string_view text) {
  // Null, the booleans of YAML 1.1 and 1.2, infinities and not-a-number, the merge key.
  static const std::set<std::string, std::less<>> kWords = {
      "",     "~",     "null", "y",    "n",   "yes",  "no",   "true",  "false",
      "on",   "off",   ".inf", "-.inf", "+.inf", ".nan", "<<", "="};
  if (kWords.contains(lower(text))) return true;
  // Anything that starts like a number (integers in every base, floats, times, dates).
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digit(text.front())) return true;
  return text.size() > 1 && (text[0] == '-' || text[0] == '+' || text[0] == '.') &&
         (digit(text[1]) || (text[1] == '.' && text.size() > 2 && digit(text[2])));
}

Result<std::string> config_text_with_networks(const std::string& current, const std::vector<std::string>& networks) {
  YAML::Emitter out;
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  ConfigRewrite rewrite(out, networks);
  try {
    if (current.empty()) {
      rewrite.OnMapStart(YAML::Mark::null_mark(), "?", YAML::NullAnchor, YAML::EmitterStyle::Block);
      rewrite.OnMapEnd();
    } else {
      std::istringstream in(current);
      YAML::Parser parser(in);
      parser.HandleNextDocument(rewrite);
    }
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  if (!rewrite.error().empty()) return fail(rewrite.error());
  if (!out.good()) return fail(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace bm::utility
