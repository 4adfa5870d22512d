#pragma once
// The relay's request log: one line per relayed, refused or dropped control message and
// per end that comes or goes, on standard output, flushed at once so scripts and tests
// can follow it. Lines name message kinds, ends and instances; message bodies (and with
// them the Authorization header) are never written.
#include <string_view>

namespace bm::devedge {

void log_line(std::string_view text);

}  // namespace bm::devedge
