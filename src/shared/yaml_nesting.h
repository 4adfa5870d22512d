#pragma once
// How deeply a YAML text nests, measured on the text before the YAML library sees it:
// the library reads ahead while nested flow collections stay open, and 1 MiB of "["
// costs it hundreds of megabytes before it fails.
#include <cstddef>
#include <string_view>

namespace bm::shared {

// Deeper than any configuration file needs, far below what costs the library memory.
inline constexpr std::size_t kMaxYamlNesting = 32;

// True when no point of the text nests collections deeper than `limit`. The count errs
// on the high side: every "[" and "{" opens a level (even in quotes and comments, where
// the library reads text), a closing bracket counts only outside quotes and comments,
// and block levels are counted from indentation and "- " / "? " indicators at line starts.
bool yaml_nesting_within(std::string_view text, std::size_t limit = kMaxYamlNesting);

}  // namespace bm::shared
