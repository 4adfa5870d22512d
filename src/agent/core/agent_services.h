#pragma once
// The agent's real run-mode backend: each step calls the subsystem that owns it.
// Steps whose subsystem is not part of this build say so on standard error.
#include <optional>

#include <asio/any_io_executor.hpp>

#include "agent/base/shared_state.h"
#include "agent/channel/channel_sessions.h"
#include "agent/channel/stream_maps.h"
#include "agent/core/run_mode.h"
#include "agent/core/shared_edge_list.h"
#include "agent/core/status_info.h"
#include "agent/dns/dns_server.h"
#include "agent/model/edge_info.h"
#include "agent/packet/channel_mapper.h"
#include "agent/packet/packet_handler.h"
#include "agent/registration/registration_store.h"

namespace bm::agent {

class AgentServices final : public RunModeBackend {
 public:
  // data_path: where each edge session's connections and channel instances work; the
  // runtime the session is started on when empty.
  explicit AgentServices(asio::any_io_executor data_path = {}) : data_path_(std::move(data_path)) {}

  bool read_registration() override;
  asio::awaitable<void> fetch_lists() override;
  EndConfig load_configuration() override;
  asio::awaitable<void> start_services(const EndConfig& config) override;
  void open_packet_device(const EndConfig& config) override;
  asio::awaitable<Result<void>> run_edge_session() override;
  asio::awaitable<std::size_t> clear_channel_sessions() override;
  asio::awaitable<std::size_t> clear_pending_streams() override;
  void close_packet_device() override;

 private:
  asio::any_io_executor data_path_;
  bool registration_note_written_ = false;
  // The store as read when the registration wait ended; later steps take copies of it.
  std::optional<EndRegistrationManager> registration_;
  // Replaced by the periodic refresh; each edge-session attempt takes a copy.
  SharedEdgeList edges_;
  std::vector<ChannelAuthorization> authorizations_;
  std::optional<ChannelMapper> mapper_;
  DnsServer dns_table_;
  std::optional<SharedState> shared_state_;
  ChannelSessions sessions_;
  std::optional<PacketHandlerContext> packet_context_;
  PendingStreams pending_streams_;
  std::string edge_bearer_;
};

class TimerSleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
};

}  // namespace bm::agent
