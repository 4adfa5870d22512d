/*
 * Keeps the agent's edge list, channel authorizations and DNS table up to date while it runs.
 * periodic_refresh waits for each tick and calls refresh_once, which checks the registration and
 * the certificate first and then fetches both lists. A list is replaced only if the fetch
 * succeeded and the content differs, and a change in either one rewrites the cache file. A Restart
 * outcome from the checks skips the lists and ends the loop through the restart callback.
 */
#include "agent/core/periodic_refresh.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/am/authorization_lists.h"
#include "agent/am/blocking_call.h"
#include "agent/am/certificate_renewal.h"
#include "agent/am/list_replies.h"
#include "agent/am/registration_check.h"
#include "agent/base/agent_log.h"

namespace bm::agent {
namespace {

// True only when the shared list was replaced. A failed fetch and an unchanged list both give
// false, so neither causes a cache write.
asio::awaitable<bool> refresh_edges(const EndRegistrationManager& store, const std::string& endpoint,
                                    RefreshTargets& targets, const RefreshSettings& settings) {
  auto fetch = [&] { return get_edges(store, endpoint, settings.timeouts); };
  auto fetched = co_await blocking_call(fetch);
  if (!fetched) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Failed to refresh edges, keeping cached data");
    co_return false;
  }
  // Locked only after the fetch, so users of the list do not wait for the request.
  auto shared = co_await targets.edges->lock();
  if (edges_equal(*shared, *fetched)) co_return false;
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Edge list changed, updating cached edges");
  *shared = std::move(*fetched);
  co_return true;
}

asio::awaitable<bool> refresh_authorizations(const EndRegistrationManager& store, const std::string& endpoint,
                                             RefreshTargets& targets, const RefreshSettings& settings) {
  auto fetch = [&] { return get_channel_authorizations(store, endpoint, settings.timeouts); };
  auto fetched = co_await blocking_call(fetch);
  if (!fetched) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Failed to refresh channel authorizations, keeping cached data");
    co_return false;
  }
  // Compared with what the mapper holds now, so an unchanged reply leaves the pseudo addresses and
  // the DNS table alone.
  if (channel_authorizations_equal(targets.mapper.get_all_authorizations(), *fetched)) co_return false;
  AGENT_LOG(BaseWebTransport, Info, kDirNone, "Channel authorizations changed, remapping pseudo IP addresses");
  targets.mapper.update_authorizations(std::move(*fetched));
  // Whole, so that an end that left stops resolving and no name keeps a renumbered address.
  rebuild_dns_table(targets.dns_table, targets.mapper);
  co_return true;
}

}  // namespace

// Collects all hosts first and hands them over in one call. address_v4 takes the number in host
// byte order, so 0x0A000001 becomes 10.0.0.1.
void rebuild_dns_table(DnsServer& dns_table, const ChannelMapper& mapper) {
  DnsServer::Hosts hosts;
  for (const auto& [end_uuid, address] : mapper.get_uuid_and_pseudo_ip_address_maps()) {
    hosts.emplace(end_uuid, asio::ip::address_v4(address.to_uint32()));
  }
  dns_table.replace_all(std::move(hosts));
}

asio::awaitable<RefreshOutcome> refresh_once(EndRegistrationManager& store, const std::string& endpoint,
                                             RefreshTargets& targets, const RefreshSettings& settings) {
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Periodic refresh: fetching edges and channel authorizations...");
  // Named, not temporaries: g++ 12 destroys a lambda temporary in a co_await twice.
  auto check = [&] { return check_registration(store, endpoint, settings.timeouts); };
  if (co_await blocking_call(check) == RefreshOutcome::Restart) co_return RefreshOutcome::Restart;
  auto renew = [&] { return check_and_renew_certificate(store, endpoint, settings.now(), settings.timeouts); };
  if (co_await blocking_call(renew) == RefreshOutcome::Restart) co_return RefreshOutcome::Restart;

  // Both results are stored before they are combined; calling the functions inside the || would
  // skip the authorizations whenever the edges had changed.
  const bool edges_changed = co_await refresh_edges(store, endpoint, targets, settings);
  const bool authorizations_changed = co_await refresh_authorizations(store, endpoint, targets, settings);
  if (edges_changed || authorizations_changed) {
    // The cache holds both lists, so both are written even if one changed; the lock keeps the
    // edges steady during the save.
    auto shared = co_await targets.edges->lock();
    save_cache(*shared, targets.mapper.get_all_authorizations(), settings.cache_file);
  }
  AGENT_LOG(BaseWebTransport, Debug, kDirNone, "Periodic refresh: complete");
  co_return RefreshOutcome::Continue;
}

// The parameters are taken by value because the spawned coroutine outlives its caller's arguments.
// The period must be above zero, or the loop that skips ticks would not end.
asio::awaitable<void> periodic_refresh(EndRegistrationManager store, std::string endpoint, RefreshTargets targets,
                                       RefreshSettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // Ticks stay on a fixed grid from the start, the first one a full period later. With a period
    // of 60 s, a refresh that starts at 60 and ends at 190 moves next_tick to 120, then past 180
    // to 240.
    next_tick += settings.period;
    // A refresh that ran past one or more ticks skips them rather than running again at once.
    while (next_tick <= std::chrono::steady_clock::now()) next_tick += settings.period;
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (co_await refresh_once(store, endpoint, targets, settings) == RefreshOutcome::Restart) {
      settings.restart();
      co_return;
    }
  }
}

}  // namespace bm::agent
