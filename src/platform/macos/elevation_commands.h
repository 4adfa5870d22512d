#pragma once
// The macOS administrator start through osascript, built as plain data so every system
// can check it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bm::platform {

// The text as an AppleScript string literal: in double quotes, with backslashes and
// double quotes escaped.
std::string applescript_string_literal(std::string_view text);

// /usr/bin/osascript -e 'do shell script "/bin/sh " & quoted form of "SCRIPT" with
// administrator privileges': AppleScript hands the path to the shell as one quoted word.
std::vector<std::string> osascript_script_argv(const std::filesystem::path& script);

}  // namespace bm::platform
