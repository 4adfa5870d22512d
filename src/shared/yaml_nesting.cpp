#include "shared/yaml_nesting.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <sstream>

#include <fmt/format.h>

namespace bm::shared {
namespace {

struct TooDeep {};

// Follows the open collections; stops the parser (by throwing) at the first one past the
// limit.
class DepthLimit final : public YAML::EventHandler {
 public:
  explicit DepthLimit(std::size_t limit) : limit_(limit) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open();
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open();
  }
  void OnMapEnd() override { --depth_; }

 private:
  void open() {
    if (++depth_ > limit_) throw TooDeep{};
  }

  std::size_t limit_;
  std::size_t depth_ = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }
bool is_tag_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-#;/?:@&=+$_.~*'()%!").find(c) != std::string_view::npos;
}

// The scanner's view of the text between lines: open flow collections, an open quoted
// scalar, or the lines of a block scalar.
class FlowScan {
 public:
  explicit FlowScan(std::size_t limit) : limit_(limit) {}

  bool line(std::string_view text) {
    std::size_t indent = text.find_first_not_of(' ');
    if (indent == std::string_view::npos) indent = text.size();
    if (block_scalar_) {
      // Its lines: blank ones, and those indented at least as deep as its first line,
      // which is deeper than its parent.
      if (indent == text.size()) return true;
      if (block_indent_ == 0) block_indent_ = std::max(block_parent_ + 1, indent);
      if (indent >= block_indent_) return true;
      block_scalar_ = false;
    }
    std::size_t at = 0;
    if (quote_ != 0) {
      if (!close_quote(text, at)) return true;
      json_like_ = true;
    }
    // A plain scalar goes on over lines: inside a flow collection always, elsewhere on
    // lines indented deeper than the node that holds it. What starts such a line (a
    // quote, "|", "- ", "%") is its text, unless it ends the scalar (a comment, a colon,
    // a bracket or comma inside brackets).
    const bool plain_goes_on = at == 0 && plain_open_ && (flow_ > 0 || indent > plain_parent_);
    continuing_plain_ = plain_goes_on;
    if (at == 0 && flow_ == 0 && (text.starts_with('%') || text == "---" || text == "..." ||
                                  text.starts_with("--- ") || text.starts_with("... ")))
      at = text[0] == '%' ? text.size() : 3;
    line_indent_ = indent;
    key_column_ = indent;
    indicator_ = std::string_view::npos;
    last_token_ = std::string_view::npos;
    after_value_ = false;
    while (at < text.size()) {
      at = text.find_first_not_of(" \t", at);
      if (at == std::string_view::npos) break;
      if (plain_goes_on && last_token_ == std::string_view::npos && text[at] != '#' && text[at] != ':' &&
          !(flow_ > 0 && is_flow_indicator(text[at]))) {
        last_token_ = at;
        plain(text, at);
        continue;
      }
      if (!token(text, at)) return false;
    }
    return true;
  }

 private:
  // Reads one token from `at` (a token start) and moves past it.
  bool token(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    plain_open_ = false;
    const bool after_json_like = json_like_;
    json_like_ = false;
    const bool read = read_token(text, at, after_json_like);
    last_token_ = start;
    return read;
  }

  // After a quoted scalar or a closing bracket (`after_json_like`), a ":" inside brackets
  // is a value indicator even with no blank after it; elsewhere it starts a plain scalar.
  bool read_token(std::string_view text, std::size_t& at, bool after_json_like) {
    char c = text[at];
    bool blank_after = at + 1 == text.size() || is_blank(text[at + 1]);
    if (c == '#') {
      at = text.size();
      json_like_ = after_json_like;  // a comment is no token to the library
    } else if (c == '[' || c == '{') {
      ++at;
      if (++flow_ > limit_) return false;
    } else if (c == ']' || c == '}') {
      ++at;
      if (flow_ > 0) --flow_;
      json_like_ = true;
    } else if (c == ',') {
      ++at;
    } else if (flow_ == 0 && (c == '-' || c == '?') && blank_after) {
      indicator_ = at;
      after_value_ = false;
      key_column_ = text.find_first_not_of(" \t", ++at);
    } else if (c == ':' && (blank_after || (flow_ > 0 && (after_json_like || is_flow_indicator(text[at + 1]))))) {
      // A key after another's ": " on the same line starts a mapping of its own, deeper.
      if (flow_ == 0 && last_token_ != std::string_view::npos) key_column_ = std::max(key_column_, last_token_);
      after_value_ = true;
      ++at;
    } else if (c == '!') {
      // A tag ends at the first character a tag cannot hold; a plain scalar may follow
      // at once.
      for (++at; at < text.size() && is_tag_char(text[at]); ++at) {
      }
      if (at < text.size() && !is_blank(text[at]) && !is_flow_indicator(text[at]) && text[at] != '"' &&
          text[at] != '\'') {
        plain(text, at);
      }
    } else if (c == '&' || c == '*') {
      while (at < text.size() && !is_blank(text[at]) && !(is_flow_indicator(text[at]) && (flow_ > 0 || text[at] != ',')))
        ++at;
    } else if (c == '"' || c == '\'') {
      quote_ = c;
      ++at;
      json_like_ = close_quote(text, at);
    } else if (flow_ == 0 && (c == '|' || c == '>')) {
      // The parent is the mapping of the key before it, or the sequence of the indicator
      // before it; taken deeper where unsure, so that more lines count as structure.
      block_scalar_ = true;
      block_indent_ = 0;
      block_parent_ = after_value_ ? key_column_ : indicator_ != std::string_view::npos ? indicator_ : line_indent_;
      at = text.size();
    } else {
      plain(text, at);
    }
    return true;
  }

  // A plain scalar ends at ": " or " #", and in a flow collection also at a flow
  // indicator; brackets inside it are text.
  void plain(std::string_view text, std::size_t& at) {
    plain_open_ = false;
    for (++at; at < text.size(); ++at) {
      char c = text[at];
      bool blank_after = at + 1 == text.size() || is_blank(text[at + 1]);
      if (c == ':' && (blank_after || (flow_ > 0 && is_flow_indicator(text[at + 1])))) return;
      if (c == '#' && is_blank(text[at - 1])) return;
      if (flow_ > 0 && (is_flow_indicator(c) || c == '?')) return;
    }
    plain_open_ = true;
    if (!continuing_plain_) plain_parent_ = key_column_;
  }

  // Moves past the closing quote; false when the quote goes on past the line.
  bool close_quote(std::string_view text, std::size_t& at) {
    for (; at < text.size(); ++at) {
      char c = text[at];
      if (quote_ == '"' && c == '\\') {
        ++at;
      } else if (quote_ == '\'' && c == '\'' && at + 1 < text.size() && text[at + 1] == '\'') {
        ++at;
      } else if (c == quote_) {
        quote_ = 0;
        ++at;
        return true;
      }
    }
    return false;
  }

  std::size_t limit_;
  std::size_t flow_ = 0;
  char quote_ = 0;
  bool block_scalar_ = false;
  std::size_t block_parent_ = 0;
  std::size_t block_indent_ = 0;  // set by the block scalar's first line
  std::size_t line_indent_ = 0;
  std::size_t key_column_ = 0;                      // where the line's innermost block node starts
  std::size_t indicator_ = std::string_view::npos;  // the last "- " or "? " of the line
  std::size_t last_token_ = std::string_view::npos;  // where the line's previous token starts
  bool plain_open_ = false;                          // a line ended inside a plain scalar
  std::size_t plain_parent_ = 0;                     // where the node holding that scalar starts
  bool continuing_plain_ = false;                    // this line goes on such a scalar
  bool json_like_ = false;                           // the last token was a quoted scalar or a closer
  bool after_value_ = false;                        // after the ": " of that node
};

std::string too_deep_message(std::size_t limit) { return fmt::format("nesting deeper than {} levels", limit); }

// Scans line by line. With `lone_cr_breaks`, a CR alone ends a line as LF and CRLF do;
// without, it is a character of its line.
bool flow_scan_within(std::string_view text, std::size_t limit, bool lone_cr_breaks) {
  FlowScan scan(limit);
  const char* breaks = lone_cr_breaks ? "\r\n" : "\n";
  while (!text.empty()) {
    std::size_t end = text.find_first_of(breaks);
    std::string_view line = text.substr(0, end);
    if (!lone_cr_breaks && line.ends_with('\r')) line.remove_suffix(1);
    if (!scan.line(line)) return false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
  }
  return true;
}

}  // namespace

bool yaml_flow_nesting_within(std::string_view text, std::size_t limit) {
  // The scan cannot rely on how the library reads a lone CR (this version ends neither
  // a comment nor a plain scalar there, yet counts a line in its positions), and either
  // reading can hide brackets from the other (a "|" after the CR starts a block scalar
  // only if the CR ended a line): the text must pass both.
  if (!flow_scan_within(text, limit, true)) return false;
  return text.find('\r') == std::string_view::npos || flow_scan_within(text, limit, false);
}

Result<std::size_t> yaml_documents_within(const std::string& text, std::size_t limit) {
  if (!yaml_flow_nesting_within(text, limit)) return fail(too_deep_message(limit));
  std::istringstream in(text);
  DepthLimit depth(limit);
  std::size_t documents = 0;
  try {
    YAML::Parser parser(in);
    while (documents < 2 && parser.HandleNextDocument(depth)) ++documents;
  } catch (const TooDeep&) {
    return fail(too_deep_message(limit));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return documents;
}

bool yaml_nesting_within(const std::string& text, std::size_t limit) {
  auto documents = yaml_documents_within(text, limit);
  return documents || documents.error().message != too_deep_message(limit);
}

}  // namespace bm::shared
