#pragma once
// The edge list shared by start-up, the periodic refresh (its only writer after
// start-up) and the edge-session attempts, each of which works on a copy taken under
// the lock, so a change reaches the next attempt and never the one in progress.
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/model/edge_info.h"
#include "common/async_mutex.h"

namespace bm::agent {

using SharedEdgeList = std::shared_ptr<AsyncGuarded<std::vector<EdgeInfo>>>;

inline SharedEdgeList make_shared_edge_list(const asio::any_io_executor& executor, std::vector<EdgeInfo> edges) {
  return make_async_guarded<std::vector<EdgeInfo>>(executor, std::move(edges));
}

inline asio::awaitable<std::vector<EdgeInfo>> copy_edges(SharedEdgeList edges) {
  auto locked = co_await edges->lock();
  co_return *locked;
}

}  // namespace bm::agent
