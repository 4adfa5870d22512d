#include "shared/yaml_nesting.h"

#include <vector>

namespace bm::shared {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text's state between lines.
class NestingScan {
 public:
  explicit NestingScan(std::size_t limit) : limit_(limit) {}

  bool line(std::string_view text) {
    std::size_t indent = text.find_first_not_of(' ');
    if (indent == std::string_view::npos) indent = text.size();
    if (in_block_scalar_) {
      // Lines of a block scalar ("|" or ">") are text; the first one indented no deeper
      // than its parent ends it. Taking the parent deeper than it may be only makes
      // more lines count as structure.
      if (indent == text.size() || indent > block_scalar_parent_) return true;
      in_block_scalar_ = false;
    }
    if (flow_ == 0) quote_ = 0;  // a quote outside brackets is counted within its line
    std::size_t chain = 0;
    std::size_t at = indent;
    if (quote_ == 0 && indent < text.size() && text[indent] != '#') {
      while (!indents_.empty() && indents_.back() > indent) indents_.pop_back();
      if (indents_.empty() || indents_.back() < indent) indents_.push_back(indent);
      // "- - x" and "? - x" nest on one line.
      while (at < text.size() && (text[at] == '-' || text[at] == '?') &&
             (at + 1 == text.size() || is_blank(text[at + 1]))) {
        ++chain;
        last_indicator_ = at;
        at = text.find_first_not_of(" \t", at + 1);
        if (at == std::string_view::npos) at = text.size();
      }
      if (too_deep(chain)) return false;
    }
    return characters(text, quote_ == 0 ? at : 0, indent, chain);
  }

 private:
  bool too_deep(std::size_t chain) const { return indents_.size() + chain + 1 + flow_ > limit_; }

  bool open_flow(std::size_t chain) {
    ++flow_;
    return !too_deep(chain);
  }

  bool characters(std::string_view text, std::size_t from, std::size_t indent, std::size_t chain) {
    bool node_start = true;  // where a block node may begin: a quote or a block scalar
    bool after_key = false;
    bool comment = false;
    for (std::size_t i = from; i < text.size(); ++i) {
      char c = text[i];
      char before = i == 0 ? ' ' : text[i - 1];
      if (c == '[' || c == '{') {
        if (!open_flow(chain)) return false;
      }
      if (quote_ != 0) {
        if (quote_ == '"' && c == '\\') ++i;
        else if (quote_ == '\'' && c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
        else if (c == quote_) quote_ = 0;
        continue;
      }
      if (comment || c == '[' || c == '{') continue;
      if ((c == ']' || c == '}') && flow_ > 0) {
        --flow_;
      } else if (c == '#' && is_blank(before)) {
        comment = true;
      } else if ((c == '"' || c == '\'') &&
                 (flow_ > 0 ? is_blank(before) || std::string_view("[{,:").find(before) != std::string_view::npos
                            : node_start)) {
        quote_ = c;
      } else if (flow_ == 0 && node_start && (c == '|' || c == '>')) {
        // A block scalar. Its parent is the mapping of the key before it, or the sequence
        // of the indicator before it; taken deeper where unsure.
        in_block_scalar_ = true;
        block_scalar_parent_ = after_key ? from : chain > 0 ? last_indicator_ : (indent > 0 ? indent - 1 : 0);
        return true;
      }
      if (is_blank(c)) continue;
      node_start = flow_ == 0 && c == ':' && (i + 1 == text.size() || is_blank(text[i + 1]));
      after_key = after_key || node_start;
    }
    return true;
  }

  std::size_t limit_;
  std::size_t flow_ = 0;
  char quote_ = 0;
  std::size_t last_indicator_ = 0;
  std::vector<std::size_t> indents_;
  bool in_block_scalar_ = false;
  std::size_t block_scalar_parent_ = 0;
};

}  // namespace

bool yaml_nesting_within(std::string_view text, std::size_t limit) {
  NestingScan scan(limit);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!scan.line(line)) return false;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return true;
}

}  // namespace bm::shared
