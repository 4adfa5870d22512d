/*
 * Builds the osascript command line as separate arguments, running nothing itself.
 */
#include "platform/macos/elevation_commands.h"

namespace bm::platform {

std::string applescript_string_literal(std::string_view text) {
  std::string literal = "\"";
  for (char c : text) {
    // The backslash goes in before the character itself, so a"b becomes "a\"b" with its outer
    // quotes.
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  literal += '"';
  return literal;
}

std::vector<std::string> osascript_script_argv(const std::filesystem::path& script) {
  return {"/usr/bin/osascript", "-e",
          "do shell script \"/bin/sh \" & quoted form of " + applescript_string_literal(script.string()) +
              " with administrator privileges"};
}

}  // namespace bm::platform
