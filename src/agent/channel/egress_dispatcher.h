#pragma once
// The egress dispatcher of one edge session: for every captured packet it finds the
// channel session of the packet's flow and queues the frame there, or, for the first
// packet of a new flow, creates an initiator session from the authorization that covers
// it and asks the edge for a channel instance with an open-channel request. It ends when
// the capture thread closes the egress queue or the edge session's scope stops.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/channel/channel_sessions.h"
#include "agent/control/control_queue.h"
#include "agent/packet/channel_mapper.h"
#include "agent/packet/egress_queue.h"
#include "common/error.h"
#include "common/stop_signal.h"

namespace bm::agent {

struct EgressDispatcherInputs {
  std::string my_end_uuid;
  ChannelSessions sessions;
  ChannelMapper mapper;
  ControlQueue control;
  std::string bearer;  // of the open-channel requests; never logged
  std::shared_ptr<EgressQueue> egress;
  StopSignal scope;  // the edge session's
  // When set, run for every new initiator session right after its open-channel request
  // is queued, with the signal stopped once the request has been written: what the
  // instance can set up before the answer then happens while the request travels.
  using Preparer = std::function<asio::awaitable<void>(ChannelSession session, StopSignal request_written)>;
  Preparer prepare_initiator;
};

asio::awaitable<void> run_egress_dispatcher(EgressDispatcherInputs inputs);

// A new initiator session for channel_uuid with a fresh instance id, or none when the
// authorization is gone or a pseudo address of its two ends is unknown.
std::optional<ChannelSession> build_initiator_channel_session(const asio::any_io_executor& executor,
                                                              const std::string& my_end_uuid,
                                                              const std::string& channel_uuid,
                                                              const ChannelMapper& mapper);

// Queues one open-channel request on the control queue, waiting while it is full;
// written is stopped once the request has been written.
asio::awaitable<void> send_open_channel_request(std::string channel_uuid, std::string instance_id,
                                                std::string bearer, ControlQueue control, StopSignal written);


}  // namespace bm::agent
