/*
 * Stores the known edges and channel authorizations as one JSON file and reads them back. Loading
 * checks size, encoding, syntax and structure in turn and gives up at the first failure, so a
 * caller gets both lists or nothing. Saving reports problems only in the log, not to the caller.
 */
#include "agent/am/api_cache.h"

#include <nlohmann/json.hpp>

#include "agent/base/agent_log.h"
#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/strict_json.h"
#include "common/utf8.h"

namespace bm::agent {

std::string serialize_cache(const ApiCache& cache) {
  nlohmann::ordered_json document;
  // The array is set even when there are no edges. Without it an empty list would leave the member
  // out, and load_cache refuses a document that lacks either member.
  document["edges"] = nlohmann::ordered_json::array();
  for (const auto& edge : cache.edges) document["edges"].push_back(to_json(edge));
  document["channel_authorizations"] = nlohmann::ordered_json::array();
  for (const auto& a : cache.channel_authorizations) document["channel_authorizations"].push_back(to_json(a));
  return document.dump(2);
}

std::optional<ApiCache> load_cache(const std::filesystem::path& file) {
  auto text = read_regular_file(file, kApiCacheMaxBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto document = parse_strict_json(*text);
  if (!document || !document->is_object()) return std::nullopt;
  auto edges = document->find("edges");
  auto authorizations = document->find("channel_authorizations");
  if (edges == document->end() || authorizations == document->end()) return std::nullopt;
  auto edge_list = edge_infos_from_json(*edges);
  auto authorization_list = channel_authorizations_from_json(*authorizations);
  if (!edge_list || !authorization_list) return std::nullopt;
  return ApiCache{std::move(*edge_list), std::move(*authorization_list)};
}

void save_cache(const std::vector<EdgeInfo>& edges, const std::vector<ChannelAuthorization>& authorizations,
                const std::filesystem::path& file) {
  std::string text;
  try {
    text = serialize_cache(ApiCache{edges, authorizations});
  } catch (const nlohmann::json::exception& e) {
    // Texts that are not UTF-8 cannot be written as JSON.
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to serialize cache: {}", e.what());
    // Returning before the write leaves an earlier cache file as it was.
    return;
  }
  // Mode 0600 lets only the file's owner read and write it.
  if (auto written = write_file_atomically(file, text, 0600); !written) {
    AGENT_LOG(BaseWebTransport, Error, kDirNone, "Failed to write cache file: {}", written.error().message);
  }
}

}  // namespace bm::agent
