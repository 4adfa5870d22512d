#pragma once
// How deeply a YAML text nests, measured on the YAML library's own events before it
// builds any node. The parser is stopped at the first collection that passes the limit,
// so its recursion stays bounded, and what is quoted, commented or inside a block scalar
// never counts while no layout can hide a level from the count. A quick look at the text
// comes first: the library reads a whole run of open flow collections ahead before its
// first event (1 MiB of "[" cost it hundreds of megabytes).
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bm::shared {

// Deeper than any configuration file needs.
inline constexpr std::size_t kMaxYamlNesting = 32;

// The number of documents the text holds, counted up to 2 (meaning "more than one"): some
// texts (a lone ",") make the library produce empty documents without end. An error when
// a collection in those documents nests deeper than `limit` (the top-level collection is
// level 1), or the library's message for a syntax error met before.
Result<std::size_t> yaml_documents_within(const std::string& text, std::size_t limit = kMaxYamlNesting);

// Whether the text opens no more than `limit` flow collections ("[", "{") inside each
// other, read as the library's scanner reads them: brackets in quoted scalars, block
// scalars, comments and block-context plain scalars are text.
bool yaml_flow_nesting_within(std::string_view text, std::size_t limit = kMaxYamlNesting);

// Whether no collection nests deeper than `limit`, up to where the library stops reading.
bool yaml_nesting_within(const std::string& text, std::size_t limit = kMaxYamlNesting);

}  // namespace bm::shared
