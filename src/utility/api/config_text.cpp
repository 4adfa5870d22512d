#include "utility/api/config_text.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include "common/utf8.h"
#include "shared/yaml_document.h"

namespace bm::utility {
namespace {

constexpr std::string_view kTargetNetworks = "TargetNetworks";

// What a document holds, event by event, as its readers see it: the layout, the quoting
// style and the anchors' names do not count; which node an alias refers to, the tags and
// the scalars' texts and types do.
class EventTrail final : public YAML::EventHandler {
 public:
  const std::vector<std::string>& events() const { return events_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add("~", "", anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override { add("*", "", anchor); }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    // A scalar written plain or quoted reads the same where its plain form is a string.
    bool text = tag == "!" || (tag == "?" && !plain_form_reads_as_other_type(value));
    add("=" + value, text ? "!" : tag, anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    add("[", tag, anchor);
  }
  void OnSequenceEnd() override { events_.emplace_back("]"); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    add("{", tag, anchor);
  }
  void OnMapEnd() override { events_.emplace_back("}"); }

 private:
  void add(std::string what, const std::string& tag, YAML::anchor_t anchor) {
    std::size_t name = 0;
    if (anchor != YAML::NullAnchor) name = anchors_.try_emplace(anchor, anchors_.size() + 1).first->second;
    events_.push_back(std::move(what) + '\0' + tag + '\0' + std::to_string(name));
  }

  std::vector<std::string> events_;
  std::map<YAML::anchor_t, std::size_t> anchors_;
};

// Bytes that do not survive in a plain or single-quoted scalar (control bytes, a lone
// CR, which readers take as a line break); written double-quoted they are escaped.
bool needs_escapes(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Copies the parser's events to the emitter (as the library's own copy does, which keeps
// anchors and aliases as they are), choosing each scalar's form, and puts the new list
// in the top-level mapping.
class ConfigRewrite final : public YAML::EventHandler {
 public:
  ConfigRewrite(YAML::Emitter& out, const std::vector<std::string>& networks) : out_(out), networks_(networks) {}

  const std::string& error() const { return error_; }
  // The events written, to be compared with what the text reads as.
  const EventTrail& written() const { return written_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (skipped(anchor)) return;
    begin_node(false);
    props("", anchor);
    out_ << YAML::Null;
    written_.OnNull(mark_, anchor);
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    if (skipped(0)) return;
    // The old list's nodes are not written: nothing may refer to them.
    if (dropped_anchors_.contains(anchor)) error_ = "another key refers to a node of the old TargetNetworks";
    begin_node(false);
    out_ << YAML::Alias(std::to_string(anchor));
    written_.OnAlias(mark_, anchor);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    if (skipped(anchor)) return;
    bool top_key = states_.size() == 1 && states_.back() == State::key;
    begin_node(false);
    props(tag, anchor);
    // "!" marks a quoted scalar: a string, whatever it looks like.
    if ((tag == "!" && plain_form_reads_as_other_type(value)) || needs_escapes(value)) out_ << YAML::DoubleQuoted;
    out_ << value;
    written_.OnScalar(mark_, tag, anchor, value);
    if (top_key && value == kTargetNetworks) {
      write_networks();
      skip_next_ = true;
    }
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (skipped_start(anchor)) return;
    begin_node(true);
    props(tag, anchor);
    out_ << YAML::BeginSeq;
    states_.push_back(State::item);
    written_.OnSequenceStart(mark_, tag, anchor, YAML::EmitterStyle::Block);
  }
  void OnSequenceEnd() override {
    if (skipped_end()) return;
    out_ << YAML::EndSeq;
    states_.pop_back();
    written_.OnSequenceEnd();
  }

  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (skipped_start(anchor)) return;
    begin_node(true);
    props(tag, anchor);
    out_ << YAML::BeginMap;
    states_.push_back(State::key);
    written_.OnMapStart(mark_, tag, anchor, YAML::EmitterStyle::Block);
  }
  void OnMapEnd() override {
    if (skipped_end()) return;
    if (states_.size() == 1 && !networks_written_) {
      out_ << YAML::Key << std::string(kTargetNetworks);
      written_.OnScalar(mark_, "?", YAML::NullAnchor, std::string(kTargetNetworks));
      write_networks();
    }
    out_ << YAML::EndMap;
    states_.pop_back();
    written_.OnMapEnd();
  }

 private:
  enum class State { key, value, item };

  // A collection as a key is written as an explicit key ("? "): the writer would put one
  // with a tag or an anchor where a plain key goes, which does not read back.
  void begin_node(bool collection) {
    if (states_.empty()) return;
    State& state = states_.back();
    if (state == State::key) {
      if (collection) out_ << YAML::LongKey;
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
    written_.OnSequenceStart(mark_, "?", YAML::NullAnchor, YAML::EmitterStyle::Block);
    for (const auto& network : networks_) {
      out_ << network;
      written_.OnScalar(mark_, "?", YAML::NullAnchor, network);
    }
    out_ << YAML::EndSeq;
    written_.OnSequenceEnd();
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
  EventTrail written_;
  const YAML::Mark mark_ = YAML::Mark::null_mark();
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The written text must pass the checks of every reader of the file and hold what was
// meant to be written; otherwise the file is not replaced.
Result<> reads_back(const std::string& text, const EventTrail& written) {
  // yaml-cpp reads the escapes \N and \_ as single bytes that are not UTF-8.
  if (!is_valid_utf8(text)) return fail("a value is not UTF-8 text and cannot be written back");
  if (auto mapping = shared::load_yaml_mapping(text, "struct YamlConfig"); !mapping)
    return fail("the written text would not read back: " + mapping.error().message);
  EventTrail read;
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    parser.HandleNextDocument(read);
  } catch (const YAML::Exception& e) {
    return fail(std::string("the written text would not read back: ") + e.what());
  }
  if (read.events() != written.events()) return fail("the written text would not read back the same");
  return {};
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
  std::string text = std::string(out.c_str()) + "\n";
  if (auto changed = reads_back(text, rewrite.written()); !changed) return std::unexpected(changed.error());
  return text;
}

}  // namespace bm::utility
