#pragma once
// The background task that keeps a running agent in step with the Authorization
// Manager: every period it checks the registration and the certificate (either may end
// the process so that the daemon restarts it with the stored changes) and refreshes the
// edge and channel-authorization lists, the pseudo addresses and DNS table that follow
// from them, and the API cache.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/am/api_cache.h"
#include "agent/am/network_timeouts.h"
#include "agent/am/refresh_outcome.h"
#include "agent/core/shared_edge_list.h"
#include "agent/dns/dns_server.h"
#include "agent/packet/channel_mapper.h"
#include "agent/registration/registration_store.h"
#include "common/process_exit.h"

namespace bm::agent {

inline constexpr std::chrono::milliseconds kRefreshPeriod{std::chrono::seconds(60)};

struct RefreshSettings {
  std::chrono::milliseconds period = kRefreshPeriod;
  // The wall clock the certificate's remaining days are counted from.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Ends the process with exit code 0 (the daemon starts the agent again); once it
  // returns, as in tests, the task ends.
  std::function<void()> restart = [] { exit_process(0); };
  std::filesystem::path cache_file = std::string(kApiCacheFile);
  NetworkTimeouts timeouts;
};

// What the task works on; the mapper and the DNS table are handles whose copies share
// their tables.
struct RefreshTargets {
  SharedEdgeList edges;
  ChannelMapper mapper;
  DnsServer dns_table;
};

// The first refresh runs one period after the call; ticks missed while a refresh ran
// longer than the period are skipped. Returns only after asking for a restart.
asio::awaitable<void> periodic_refresh(EndRegistrationManager store, std::string endpoint, RefreshTargets targets,
                                       RefreshSettings settings);

// One refresh: registration, certificate, then both lists.
asio::awaitable<RefreshOutcome> refresh_once(EndRegistrationManager& store, const std::string& endpoint,
                                             RefreshTargets& targets, const RefreshSettings& settings);

// The DNS table rebuilt from the mapper's end-UUID map.
void rebuild_dns_table(DnsServer& dns_table, const ChannelMapper& mapper);

}  // namespace bm::agent
