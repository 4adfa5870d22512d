#pragma once
// Reading the route listing of `ip route show`: one route a line, "dev NAME" naming the
// interface it leads to.
#include <optional>
#include <string>
#include <string_view>

namespace bm::platform {

// The first route of the listing that does not lead to the loopback interface "lo"
// (one without a device, such as "blackhole", counts), trimmed; nothing when none.
std::optional<std::string> route_not_to_loopback(std::string_view listing);

}  // namespace bm::platform
