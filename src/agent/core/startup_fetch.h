#pragma once
// Run mode's first fetch (arguments by value: the coroutine outlives its caller's
// temporaries): both lists from the Authorization Manager, each falling back
// on its own to the API cache (or an empty list), then the cache written back.
#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/am/api_cache.h"
#include "agent/am/network_timeouts.h"
#include "agent/registration/registration_store.h"

namespace bm::agent {

asio::awaitable<ApiCache> fetch_startup_lists(EndRegistrationManager store, std::string endpoint,
                                              std::filesystem::path cache_file = kApiCacheFile,
                                              NetworkTimeouts timeouts = {});

}  // namespace bm::agent
