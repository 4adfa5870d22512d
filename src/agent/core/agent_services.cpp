/*
 * Carries out the agent's run-mode steps and keeps what they share in members. The steps build on
 * each other: a successful read_registration supplies the store for fetch_lists, whose results
 * start_services turns into the mapper, the DNS table and the background tasks. run_edge_session
 * needs all of that and an open packet device, because it dereferences the optionals unchecked.
 * After a session the clear steps empty the shared session and stream maps, and
 * close_packet_device gives up the device.
 */
#include "agent/core/agent_services.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/base/agent_log.h"
#include "agent/core/periodic_refresh.h"
#include "agent/core/startup_fetch.h"
#include "agent/core/status_server.h"
#include "agent/edge/edge_session.h"
#include "agent/registration/end_tls_material.h"
#include "common/memory_return.h"
#include "common/process_exit.h"
#include "shared/resolver_domains.h"

namespace bm::agent {

// Polled until it returns true; registration_ is set only then, so later steps can rely on both
// the end UUID and the endpoint being present.
bool AgentServices::read_registration() {
  EndRegistrationManager store = EndRegistrationManager::load();
  if (!store.end_uuid) return false;
  // Nothing can be fetched without the Authorization Manager's URL, so such a store is
  // treated as not registered yet; say so once rather than at every poll.
  if (!store.auth_manager_endpoint) {
    // The flag lasts as long as this object, so repeated polls stay silent after the first note.
    if (!registration_note_written_) {
      console_error_line("The registration store holds an end UUID but no Authorization Manager endpoint; "
                         "waiting for registration.");
      registration_note_written_ = true;
    }
    return false;
  }
  registration_ = std::move(store);
  return true;
}

// Needs a successful read_registration. The edge list becomes the shared copy that the periodic
// refresh updates, while the authorizations wait in a member until start_services hands them to
// the mapper.
asio::awaitable<void> AgentServices::fetch_lists() {
  ApiCache lists = co_await fetch_startup_lists(*registration_, *registration_->auth_manager_endpoint);
  edges_ = make_shared_edge_list(co_await asio::this_coro::executor, std::move(lists.edges));
  authorizations_ = std::move(lists.channel_authorizations);
}

EndConfig AgentServices::load_configuration() {
  EndConfig config = load_end_config();
  load_logging_levels(kEndConfigFile);
  auto bearer = load_edge_bearer(kEndConfigFile);
  if (!bearer) {
    AGENT_LOG(BaseWebTransport, Warn, kDirNone,
              "No usable EdgeBearer in {}: requests to the Edge carry an empty bearer", kEndConfigFile);
  }
  // A missing bearer does not stop the start; the empty text is what later sessions send.
  edge_bearer_ = bearer.value_or("");
  // The daemon's resolver files send names under these domains here.
  dns_table_.set_resolver_domains(shared::load_resolver_domains(kEndConfigFile));
  return config;
}

asio::awaitable<void> AgentServices::start_services(const EndConfig& config) {
  auto executor = co_await asio::this_coro::executor;
  mapper_ = ChannelMapper::with_base_address(config.base_address);
  // The mapper must know the authorizations before the table is rebuilt, since the table's
  // addresses are read from it. Both are done before the tasks below are spawned.
  mapper_->update_authorizations(authorizations_);
  rebuild_dns_table(dns_table_, *mapper_);
  shared_state_ = SharedState::create();
  sessions_ = make_channel_sessions(executor, shared_state_->clone());
  pending_streams_ = make_pending_streams(executor);
  // Without a listener only the status server is left out; the refresh task still starts.
  if (auto listener = co_await bind_status_socket()) {
    asio::co_spawn(executor,
                   serve_status(std::move(*listener),
                                {RegistrationSummary{registration_->end_uuid, registration_->auth_manager_endpoint},
                                 sessions_, shared_state_->clone(), mapper_->clone()}),
                   asio::detached);
  }
  // The store copy and the endpoint as they are now; the task lives as long as the process.
  asio::co_spawn(executor,
                 periodic_refresh(registration_->clone(), *registration_->auth_manager_endpoint,
                                  RefreshTargets{edges_, mapper_->clone(), dns_table_},
                                  RefreshSettings{}),
                 asio::detached);
}

// Needs to run again after close_packet_device before another edge session can start, as that call
// drops the context.
void AgentServices::open_packet_device(const EndConfig& config) {
  auto context = initialize_packet_handler();
  // There is no running without a packet handler, so the process ends with code 1.
  if (!context) exit_process(1);
  for (const Ipv4Network& network : config.target_networks) {
    add_target_ipv4_address_range(*context, platform::Ipv4Range{network.address, network.mask});
  }
  // Stored only once every target network has been added, so a session gets a context with its
  // full set of ranges.
  packet_context_ = std::move(*context);
}

asio::awaitable<Result<void>> AgentServices::run_edge_session() {
  // Each attempt works on a copy; the refresh replaces the shared list meanwhile.
  std::vector<EdgeInfo> edges = co_await copy_edges(edges_);
  // Built anew for each attempt, with the TLS material derived again from the stored registration.
  EdgeSessionInputs inputs{
      .end_uuid = *registration_->end_uuid,
      .edges = std::move(edges),
      .packet_context = packet_context_->clone(),
      .tls = end_tls_material(*registration_),
      .pending_streams = pending_streams_,
      .sessions = sessions_,
      .dns_table = dns_table_,
      .mapper = mapper_->clone(),
      .shared_state = shared_state_->clone(),
      .bearer = edge_bearer_,
      .data_path = data_path_,
  };
  co_return co_await establish_and_keep_connection(std::move(inputs));
}

asio::awaitable<std::size_t> AgentServices::clear_channel_sessions() {
  auto sessions = co_await sessions_->lock();
  co_return sessions->clear();
}

// Counting and clearing happen under one lock, so the result is the number of streams removed; the
// size has to be read first, as it is gone after the clear.
asio::awaitable<std::size_t> AgentServices::clear_pending_streams() {
  auto pending = co_await pending_streams_->lock();
  std::size_t count = pending->size();
  pending->clear();
  co_return count;
}

void AgentServices::close_packet_device() {
  // The check makes the call harmless when no device is open, also on a second call.
  if (packet_context_) packet_context_->close();
  packet_context_.reset();
  // The last step after an edge session: what it held is freed by now.
  return_free_memory();
}

// Suspends the calling coroutine on its own executor rather than blocking the thread.
asio::awaitable<void> TimerSleeper::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace bm::agent
