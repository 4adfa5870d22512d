/*
 * Drives the backend through start-up once, then through edge sessions in an endless loop. The
 * steps before the loop wait for a registration, and the configuration loaded there is reused each
 * time the packet device is reopened.
 */
#include "agent/core/run_mode.h"

#include "agent/base/agent_log.h"

namespace bm::agent {

using namespace std::chrono_literals;

asio::awaitable<void> run_agent(RunModeBackend& backend, Sleeper& sleeper) {
  while (!backend.read_registration()) {
    AGENT_LOG(BaseWebTransport, Debug, kDirNone, "End is not registered yet — waiting for registration...");
    co_await sleeper.sleep(5s);
  }
  co_await backend.fetch_lists();
  EndConfig config = backend.load_configuration();
  co_await backend.start_services(config);
  backend.open_packet_device(config);

  for (;;) {
    // A session that ends with an error is only logged; both outcomes take the same clean-up and
    // reconnect path below.
    Result<void> outcome = co_await backend.run_edge_session();
    if (!outcome) {
      AGENT_LOG(BaseWebTransport, Warn, kDirNone, "Error in establish_and_keep_connection: {}",
                outcome.error().message);
    }
    std::size_t sessions = co_await backend.clear_channel_sessions();
    AGENT_LOG(BaseWebTransport, Info, kDirNone, "Cleared {} stale channel sessions", sessions);
    std::size_t streams = co_await backend.clear_pending_streams();
    if (streams > 0) {
      AGENT_LOG(BaseWebTransport, Info, kDirNone, "Cleared {} stale pending bi-streams", streams);
    }
    // The device stays closed through both pauses, about 6 seconds, and must be open again before
    // the next session runs.
    backend.close_packet_device();
    co_await sleeper.sleep(5s);
    AGENT_LOG(BaseWebTransport, Info, kDirNone, "Reconnecting to the Edge ...");
    co_await sleeper.sleep(1s);
    backend.open_packet_device(config);
  }
}

}  // namespace bm::agent
