#pragma once
// Where the running agent serves its status document.
#include <string_view>

namespace bm::agent {

inline constexpr std::string_view kStatusSocketPath = "/tmp/brindlemoors-end.sock";

}  // namespace bm::agent
