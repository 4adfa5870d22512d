#pragma once
// The target networks of brindlemoors-end.yaml: reading them, and checking and writing a
// new list while every other key of the file stays as it was, in its order.
#include <optional>
#include <string>
#include <string_view>

#include "utility/api/api_routes.h"

namespace bm::utility {

RecordSpec advanced_config_spec();

// GET /api/config
ApiReply get_config(const ApiRequest& request, const ApiContext& context);
// PUT /api/config
ApiReply put_config(const ApiRequest& request, const ApiContext& context);

// The refusal message for one entry ("Invalid CIDR notation: ...", "Invalid IP address
// in: ...", "Invalid prefix length in: ..."), or nothing when it is a network.
std::optional<std::string> target_network_error(std::string_view entry);

}  // namespace bm::utility
