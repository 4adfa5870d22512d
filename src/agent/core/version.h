/*
 * Gives the agent's version as one compile-time constant, shared by all includers.
 */
#pragma once
#include <string_view>

namespace bm::agent {

inline constexpr std::string_view kAgentVersion = "1.2.2";

}  // namespace bm::agent
