/*
 * Builds the agent's first edge and authorization lists. The two fetches run one after the other
 * through blocking_call, and each failure is replaced separately from the cache, so one fresh list
 * can be combined with one cached list.
 */
#include "agent/core/startup_fetch.h"

#include "agent/am/authorization_lists.h"
#include "agent/am/blocking_call.h"
#include "agent/base/agent_log.h"

namespace bm::agent {

asio::awaitable<ApiCache> fetch_startup_lists(EndRegistrationManager store, std::string endpoint,
                                              std::filesystem::path cache_file, NetworkTimeouts timeouts) {
  // Read before save_cache overwrites the same file; without a cache, a failed fetch yields an
  // empty list.
  std::optional<ApiCache> cache = load_cache(cache_file);
  // Named, not temporaries: g++ 12 destroys a lambda temporary in a co_await twice.
  auto fetch_edges = [&] { return get_edges(store, endpoint, timeouts); };
  auto fetch_authorizations = [&] { return get_channel_authorizations(store, endpoint, timeouts); };
  auto edges = co_await blocking_call(fetch_edges);
  if (!edges) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Using cached edge list from file");
    edges = cache ? cache->edges : std::vector<EdgeInfo>{};
  }
  auto authorizations = co_await blocking_call(fetch_authorizations);
  if (!authorizations) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Using cached channel authorizations from file");
    authorizations = cache ? cache->channel_authorizations : std::vector<ChannelAuthorization>{};
  }
  // Runs even when both fetches failed, and must come before the lists are moved out below.
  save_cache(*edges, *authorizations, cache_file);
  co_return ApiCache{std::move(*edges), std::move(*authorizations)};
}

}  // namespace bm::agent
