#pragma once
// api-cache.json: the last edge and channel-authorization lists, for a start without
// the Authorization Manager.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/channel_authorization.h"
#include "agent/model/edge_info.h"

namespace bm::agent {

inline constexpr std::string_view kApiCacheFile = "api-cache.json";
// Room for lists of many thousands of edges and channel authorizations.
inline constexpr std::size_t kApiCacheMaxBytes = 16 << 20;

struct ApiCache {
  std::vector<EdgeInfo> edges;
  std::vector<ChannelAuthorization> channel_authorizations;
};

// Pretty JSON, two-space indent, keys in field order, no newline after the last brace.
std::string serialize_cache(const ApiCache& cache);

// Absent when the file is missing, unreadable, not a regular file of at most
// kApiCacheMaxBytes, not UTF-8 or not a valid cache, silently.
std::optional<ApiCache> load_cache(const std::filesystem::path& file = kApiCacheFile);

// Replaces the file whole (it never exists half-written); failures are logged.
void save_cache(const std::vector<EdgeInfo>& edges, const std::vector<ChannelAuthorization>& authorizations,
                const std::filesystem::path& file = kApiCacheFile);

}  // namespace bm::agent
