#pragma once
// The product version: printed by the agent, reported by the local API, compared by the
// updater.
#include <string_view>

namespace bm::shared {

inline constexpr std::string_view kVersion = "1.2.2";

}  // namespace bm::shared
