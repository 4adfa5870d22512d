#include "agent/channel/egress_dispatcher.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/base/agent_log.h"
#include "agent/channel/frame_codec.h"
#include "agent/channel/packet_checks.h"
#include "agent/control/control_protocol.h"
#include "common/crypto.h"
#include "common/task_group.h"

namespace bm::agent {
namespace {

// The authorization that lets this end start the packet's flow. A key without a
// destination IPv4 address or a protocol cannot be covered by one.
std::optional<ChannelAuthorization> authorization_for(const EgressDispatcherInputs& in, const SessionKey& key) {
  if (!key.protocol || !key.peer_ip || !key.peer_ip->is_v4()) return std::nullopt;
  auto destination = Ipv4Address::from_uint32(key.peer_ip->to_v4().to_uint());
  return in.mapper.get_channel_authorization(in.my_end_uuid, destination, *key.protocol, key.peer_port);
}

asio::awaitable<void> dispatch_to_session(const ChannelSession& session, const SessionKey& key, Frame frame) {
  AGENT_LOG(ChannelSession, Debug, kDirNone, "EGRESS DISPATCH: found a matching session for {}", to_string(key));
  if (frame.size() > kFrameHeaderSize && tcp_fin_or_rst(std::span(frame).subspan(kFrameHeaderSize))) {
    session.tcp_closing->store(true);
  }
  session.send_buffer->put(std::move(frame));
  co_await session.mark_updated();
}

asio::awaitable<void> send_until_stopped(StopSignal scope, asio::awaitable<void> send) {
  co_await scope.until_stopped(std::move(send));
}

// The instance's open-channel request and then, when there is a preparer, what the
// instance prepares before the answer: it starts once the request has been written, so
// that its work never holds the request up.
asio::awaitable<void> open_instance(std::string channel_uuid, ChannelSession session, std::string bearer,
                                    ControlQueue control, EgressDispatcherInputs::Preparer prepare) {
  StopSignal written(co_await asio::this_coro::executor);
  // Named, not temporaries: g++ 12 destroys a temporary in a co_await twice.
  auto sending = send_open_channel_request(std::move(channel_uuid), *session.instance_uuid, std::move(bearer),
                                           std::move(control), written);
  co_await std::move(sending);
  if (!prepare) co_return;
  auto preparing = prepare(std::move(session), std::move(written));
  co_await std::move(preparing);
}

asio::awaitable<void> start_session(const EgressDispatcherInputs& in, TaskGroup& requests, const SessionKey& key,
                                    Frame frame) {
  AGENT_LOG(ChannelSession, Debug, kDirNone, "EGRESS DISPATCH: no matching session for {}", to_string(key));
  auto authorization = authorization_for(in, key);
  if (!authorization) {
    AGENT_LOG(ChannelSession, Warn, kDirNone, "No channel authorization found for the packet, dropping...");
    co_return;
  }
  const std::string& channel_uuid = authorization->channel_uuid;
  auto executor = co_await asio::this_coro::executor;
  auto session = build_initiator_channel_session(executor, in.my_end_uuid, channel_uuid, in.mapper);
  if (!session) {
    AGENT_LOG(ChannelSession, Warn, kDirNone, "Failed to build channel session for UUID: {}, dropping...",
              channel_uuid);
    co_return;
  }
  (co_await in.sessions->lock())->insert(key, *session);
  // The frame is queued before the request goes out, so it is there when the inner
  // session comes up however fast the edge answers.
  session->send_buffer->put(std::move(frame));
  // A separate task, so that a full control queue never holds up the packet path; it
  // ends with the edge session at the latest.
  requests.spawn(executor, send_until_stopped(in.scope, open_instance(channel_uuid, *session, in.bearer, in.control,
                                                                      in.prepare_initiator)));
  AGENT_LOG(ChannelSession, Info, kDirNone, "Started channel session for UUID: {}", channel_uuid);
}

}  // namespace

std::optional<ChannelSession> build_initiator_channel_session(const asio::any_io_executor& executor,
                                                              const std::string& my_end_uuid,
                                                              const std::string& channel_uuid,
                                                              const ChannelMapper& mapper) {
  auto authorization = mapper.get_channel_authorization_by_uuid(channel_uuid);
  if (!authorization) return std::nullopt;
  auto initiator_ip = mapper.get_pseudo_ip_address_from_end_uuid(authorization->initiator_end_uuid);
  auto responder_ip = mapper.get_pseudo_ip_address_from_end_uuid(authorization->responder_end_uuid);
  if (!initiator_ip || !responder_ip) return std::nullopt;
  auto instance_uuid = random_uuid_v4();
  if (!instance_uuid) return std::nullopt;

  auto session = ChannelSession::create(executor, /*is_initiator=*/true);
  session.channel_uuid = channel_uuid;
  session.instance_uuid = std::move(*instance_uuid);
  session.initiator_end_uuid = my_end_uuid;
  session.initiator_ipv4_octets = *initiator_ip;
  session.responder_ipv4_octets = *responder_ip;
  return session;
}

asio::awaitable<void> send_open_channel_request(std::string channel_uuid, std::string instance_id,
                                                std::string bearer, ControlQueue control, StopSignal written) {
  // The request is built apart from the co_await: g++ 12 miscompiles this coroutine
  // when the temporary is made inside the awaited call.
  std::string request = open_channel_request(channel_uuid, bearer, instance_id);
  std::optional<StopSignal> announced = written;
  bool queued = co_await control.send(std::move(request), std::move(announced));
  if (!queued) {
    written.stop();  // nothing will be written: whoever waits for it goes on
    // The session stays unestablished; the reaper removes it.
    AGENT_LOG(BaseWebTransport, Warn, kDirInitiator, "Failed to send open channel request to control");
  }
}

asio::awaitable<void> run_egress_dispatcher(EgressDispatcherInputs in) {
  AGENT_LOG(ChannelSession, Info, kDirNone, "Egress dispatcher started");
  // The open requests still waiting for room on the control queue; the dispatcher ends
  // after them, so that none outlives the edge session that owns the queue.
  TaskGroup requests(co_await asio::this_coro::executor);
  std::vector<EgressFrame> burst;
  for (;;) {
    auto received = co_await in.scope.until_stopped(in.egress->receive(burst));
    if (!received || !*received) break;  // the scope stopped, or the capture thread ended
    // Frames of one flow mostly come in runs: the session copy taken for the first frame
    // of a run serves the rest, as long as the session has not ended meanwhile.
    std::optional<std::pair<SessionKey, ChannelSession>> run;
    for (EgressFrame& item : burst) {
      if (!run || run->first != item.key || run->second.cancelled->load()) {
        run.reset();
        auto session = (co_await in.sessions->lock())->find(item.key);
        if (session) run.emplace(item.key, std::move(*session));
      }
      if (run) {
        co_await dispatch_to_session(run->second, item.key, std::move(item.frame));
      } else {
        co_await start_session(in, requests, item.key, std::move(item.frame));
      }
    }
  }
  AGENT_LOG(ChannelSession, Info, kDirNone, "Egress dispatcher exiting");
  co_await requests.wait_all();
}

}  // namespace bm::agent
