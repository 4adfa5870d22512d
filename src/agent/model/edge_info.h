#pragma once
// One edge the agent may connect to, as the Authorization Manager lists it.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace bm::agent {

struct EdgeInfo {
  std::string uuid;                      // also the TLS server name of the edge
  std::string edge_endpoint;             // "https://{uuid}:{port}"
  std::string edge_address_or_hostname;
  std::uint16_t edge_port = 0;

  bool operator==(const EdgeInfo&) const = default;
};

// "EdgeInfo { uuid: \"…\", edge_endpoint: \"…\", edge_address_or_hostname: \"…\", edge_port: 443 }"
std::string to_debug_string(const EdgeInfo& edge);

// The cache form: an object with the four keys in field order.
nlohmann::ordered_json to_json(const EdgeInfo& edge);

// The read form: an object (keys in any order, unknown keys skipped) or an array of the
// four values in field order.
Result<EdgeInfo> edge_info_from_json(const nlohmann::json& value);
Result<std::vector<EdgeInfo>> edge_infos_from_json(const nlohmann::json& value);

// Order-insensitive comparisons: both lists are stably sorted by UUID and compared pair
// by pair in every field.
bool edges_equal(const std::vector<EdgeInfo>& a, const std::vector<EdgeInfo>& b);

}  // namespace bm::agent
