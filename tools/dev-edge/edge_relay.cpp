/*
 * Serves the connected ends and carries their channel messages and data between them. A session
 * gets an EndLink in ends_, then one coroutine collects the streams the end opens while another
 * reads its control stream into per-instance queues. A queue's task passes each message to the
 * handler for its kind, and the handlers share instances_: an accepted open request adds an entry,
 * while a refused open, a close answer or the loss of an end removes it. A successful open answer
 * is not forwarded as it came: the responder's data stream is claimed and spliced to a new stream,
 * and the initiator is told that stream's id. The maps are touched on executor_ alone; stream
 * opening and control writes move to the strand of the end concerned.
 */
#include "edge_relay.h"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/control/control_protocol.h"
#include "common/deadline.h"
#include "common/strand.h"
#include "quic/certificate_facts.h"
#include "relay_messages.h"
#include "request_log.h"
#include "stream_splice.h"

namespace bm::devedge {

namespace {

asio::awaitable<void> sleep_for(const asio::any_io_executor& executor, std::chrono::milliseconds duration) {
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Messages without an instance id are logged as "instance -", so the field in the log line is not
// left blank.
std::string instance_text(const std::string& instance_id) {
  return instance_id.empty() ? std::string("-") : instance_id;
}

std::string relay_route(const std::string& from_uuid, const std::string& to_uuid, const std::string& message,
                        const std::string& instance_id) {
  return fmt::format("{} -> {} instance {}: {}", from_uuid, to_uuid, instance_text(instance_id), first_line(message));
}

// Messages of one end read but not yet handled, at most: beyond it its control stream is
// not read until one is done, so a flood of messages holds nothing but flow-control credit.
constexpr std::size_t kUnhandledLimit = 256;

}  // namespace

// authorizations_ reads the member options_, not the parameter, which has been moved from by then.
// This relies on options_ being declared before authorizations_ in the class, since members are
// initialised in declaration order.
EdgeRelay::EdgeRelay(const asio::any_io_executor& executor, std::vector<Listener> listeners, RelayOptions options)
    : executor_(strand_on(executor)),
      listeners_(std::move(listeners)),
      options_(std::move(options)),
      authorizations_(options_.authorizations) {}

// Returns at once, leaving one detached accept loop for each listener. Those coroutines use this
// object, so it must outlive the running of its executor.
void EdgeRelay::start() {
  for (const auto& listener : listeners_) asio::co_spawn(executor_, accept_connections(listener), asio::detached);
}

// Each connection is served by a coroutine of its own, so one that is slow to send its session
// request does not hold up the next accept. A failed accept ends the loop for this listener alone.
asio::awaitable<void> EdgeRelay::accept_connections(Listener listener) {
  for (;;) {
    auto connection = co_await listener.server->accept();
    if (!connection) co_return;
    asio::co_spawn(executor_, serve_connection(std::move(*connection), listener.loop), asio::detached);
  }
}

// Lives as long as the end's session: it names the end, opens the control stream, registers the
// link, reads control messages until that stream ends, then waits for the session to close and
// cleans up. A return before the link is registered leaves nothing in the maps to undo.
asio::awaitable<void> EdgeRelay::serve_connection(webtransport::ServerConnection connection,
                                                  asio::any_io_executor loop) {
  auto address = connection.connection().remote_endpoint();
  auto request = co_await connection.session_request();
  if (!request) co_return;
  // TLS has already checked the chain against the CA; the end is named by its DNS name.
  auto certificates = request->peer_certificates();
  // The first certificate is the end's own, as TLS sends the chain leaf first, and its first DNS
  // name becomes the UUID. An empty chain gives an empty list here, because front() on an empty
  // vector is undefined.
  auto names = certificates.empty() ? std::vector<std::string>{} : quic::certificate_dns_names(certificates.front());
  if (names.empty()) {
    log_line(fmt::format("refuse session from {}:{}: the certificate names no end", address.address().to_string(),
                         address.port()));
    co_await request->refuse(403);
    co_return;
  }
  auto session = co_await request->accept();
  if (!session) co_return;

  // Shared, because queued messages, handlers and the stream-accepting coroutine may still hold
  // the link after this coroutine has dropped it from ends_.
  auto link = std::make_shared<EndLink>(executor_, std::move(loop));
  link->uuid = names.front();
  link->session = *session;
  if (!options_.no_control_stream) {
    // Opened before anything else, so it is the first stream the end sees.
    auto control = co_await session->open_bi();
    if (!control) {
      log_line(fmt::format("end {}: cannot open the control stream: {}", link->uuid, control.error().message));
      co_return;
    }
    link->control = *control;
  }
  // One session per UUID: the newer one wins. No suspension lies between this and the assignment
  // below, so other work on the strand cannot see the old link closed but still registered.
  if (auto old = connected_end(link->uuid)) old->session.connection().close(0, "replaced by a newer session");
  ends_[link->uuid] = link;
  log_line(fmt::format("end {} connected from {}:{}{}", link->uuid, address.address().to_string(), address.port(),
                       link->control ? "" : " (no control stream)"));

  if (options_.close_after.count() > 0) asio::co_spawn(executor_, close_later(link->session, link->uuid), asio::detached);
  asio::co_spawn(executor_, accept_data_streams(link), asio::detached);
  // Awaited in place rather than spawned. The end of the control stream does not end the session's
  // registration; that lasts until closed() completes.
  if (link->control) co_await read_control(link);
  auto closed = co_await link->session.closed();

  // A replaced session also gets here, but by then the entry holds the newer link. Without the
  // comparison the old session's end would unregister its successor and drop the instances under
  // that UUID.
  if (auto it = ends_.find(link->uuid); it != ends_.end() && it->second == link) {
    ends_.erase(it);
    // Its instances cannot carry anything any more; a later close from the other end is
    // answered not-found by the relay.
    std::erase_if(instances_, [&](const auto& entry) {
      return entry.second.initiator == link->uuid || entry.second.responder == link->uuid;
    });
  }
  log_line(fmt::format("end {} disconnected: {}", link->uuid, closed.reason));
}

// Holds the session itself rather than looking it up by UUID after the wait, so a newer session of
// the same end is not closed by the timer of an older one.
asio::awaitable<void> EdgeRelay::close_later(webtransport::Session session, std::string uuid) {
  co_await sleep_for(executor_, options_.close_after);
  if (session.is_closed()) co_return;
  log_line(fmt::format("end {}: closing the connection after {} ms", uuid, options_.close_after.count()));
  session.connection().close(0, "edge closes the connection");
}

// Files each stream under its id for take_data_stream to claim, and wakes the answer that is
// already waiting for that id, if there is one.
asio::awaitable<void> EdgeRelay::accept_data_streams(std::shared_ptr<EndLink> link) {
  for (;;) {
    auto stream = co_await link->session.accept_bi();
    if (!stream) break;
    // Stored before the waiter is woken, since the woken answer looks for the stream in this map
    // and gives up when it is not there.
    link->data_streams[stream->id()] = *stream;
    if (auto waiter = link->stream_waiters.extract(stream->id())) waiter.mapped().stop();
  }
  // No stream comes any more: the answers still waiting give up at once.
  for (auto& [id, waiter] : link->stream_waiters) waiter.stop();
  link->stream_waiters.clear();
}

// Returns when the stream ends or a read fails. One read may complete several messages or none, so
// the framer keeps its state across rounds and yields a list of events.
asio::awaitable<void> EdgeRelay::read_control(std::shared_ptr<EndLink> link) {
  agent::ControlFramer framer;
  for (;;) {
    auto space = framer.free_space();
    auto read =
        co_await link->control.read_some(std::span(reinterpret_cast<std::uint8_t*>(space.data()), space.size()));
    if (!read || *read == 0) co_return;
    for (auto& event : framer.received(*read)) {
      if (event.kind == agent::ControlFramer::Event::Kind::Message) {
        enqueue(link, std::move(event.text));
        // Tested again after each wake. The count reaches 256 at most: the message that makes it
        // 256 is queued, and the next one is not taken until a handler has brought it down to 255.
        while (link->unhandled >= kUnhandledLimit) {
          // With this expiry the timer does not run out by itself; the cancel in
          // handle_instance_messages ends the wait. as_tuple returns that cancellation as a value,
          // where plain use_awaitable would throw it out of the read loop.
          link->room.expires_at(asio::steady_timer::time_point::max());
          co_await link->room.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
      } else {
        log_line(fmt::format("ignore from {}: {}", link->uuid,
                             event.kind == agent::ControlFramer::Event::Kind::Oversized ? "oversized message"
                                                                                        : "message is not UTF-8"));
      }
    }
  }
}

// try_emplace reports whether the queue is new, and a new queue means no task is running for the
// instance. The first message for an id thus starts a task, and a second one arriving meanwhile is
// only appended. Messages naming no instance share the empty id, so they are handled one after
// another whichever end sent them.
void EdgeRelay::enqueue(const std::shared_ptr<EndLink>& from, std::string message) {
  ++from->unhandled;
  auto instance_id = message_instance_id(message);
  auto [queue, idle] = instance_queues_.try_emplace(instance_id);
  queue->second.push_back({from, std::move(message)});
  if (idle) asio::co_spawn(executor_, handle_instance_messages(std::move(instance_id)), asio::detached);
}

asio::awaitable<void> EdgeRelay::handle_instance_messages(std::string instance_id) {
  // The entry stays while a message is handled, so that later ones of the instance (from
  // either end) queue behind it instead of overtaking it.
  for (;;) {
    auto queue = instance_queues_.find(instance_id);
    // Finding the queue empty and erasing it happen without a suspension between them, so a
    // message enqueued later finds no entry and starts a new task instead of landing in a queue
    // nobody serves.
    if (queue->second.empty()) {
      instance_queues_.erase(queue);
      co_return;
    }
    // Moved into this frame before the await: handle_message takes references, and the deque may
    // grow while it is suspended.
    auto received = std::move(queue->second.front());
    queue->second.pop_front();
    co_await handle_message(received.from, received.message);
    // The old value is compared, so the reader is woken exactly on the step from 256 to 255. Going
    // from 255 to 254 cancels nothing, as the reader does not wait below the limit.
    if (received.from->unhandled-- == kUnhandledLimit) received.from->room.cancel();
  }
}

asio::awaitable<void> EdgeRelay::handle_message(const std::shared_ptr<EndLink>& from, const std::string& message) {
  switch (agent::classify_control_message(message)) {
    case agent::ControlMessageKind::OpenChannelRequest:
      co_await handle_open_request(from, message);
      co_return;
    case agent::ControlMessageKind::CloseChannelRequest:
      co_await handle_close_request(from, message);
      co_return;
    case agent::ControlMessageKind::Response: {
      auto request = agent::get_header_value(message, "Request").value_or("");
      if (request == "OpenChannel") {
        co_await handle_open_answer(from, message);
      } else if (request == "CloseChannel") {
        co_await handle_close_answer(from, message);
      } else {
        log_line(fmt::format("ignore from {}: unknown answer: {}", from->uuid, first_line(message)));
      }
      co_return;
    }
    case agent::ControlMessageKind::Unknown:
      log_line(fmt::format("ignore from {}: unknown message: {}", from->uuid, first_line(message)));
      co_return;
  }
}

// Checks run in a fixed order and the first that fails decides: no instance id is only logged, an
// id in use gets 409, unreadable authorizations 500, no matching record 403, a resource that is
// not connected 404. Past them the instance is recorded and the request goes on to the resource.
asio::awaitable<void> EdgeRelay::handle_open_request(const std::shared_ptr<EndLink>& from,
                                                     const std::string& message) {
  auto channel_uuid = open_request_channel_uuid(message);
  auto instance_id = agent::get_header_value(message, "Channel-Instance-Id").value_or("");
  if (instance_id.empty()) {
    log_line(fmt::format("ignore from {}: no Channel-Instance-Id: {}", from->uuid, first_line(message)));
    co_return;
  }
  if (instances_.contains(instance_id)) {
    co_await answer(from, open_channel_failure(instance_id, "409 Conflict"), instance_id);
    co_return;
  }
  // Looked at anew each time, so authorizations added while the relay runs take effect.
  auto state = authorizations_.current();
  if (!state) {
    log_line(fmt::format("cannot read the channel authorizations: {}", state.error().message));
    co_await answer(from, open_channel_failure(instance_id, "500 Internal Server Error"), instance_id);
    co_return;
  }
  const auto& authorizations = (*state)->channel_authorizations;
  // A record works in one direction. With client A and resource B it lets A open the channel
  // towards B, while the same request from B does not match it.
  auto authorization = std::ranges::find_if(authorizations, [&](const dev::AuthorizationRecord& record) {
    return record.uuid == channel_uuid && record.client == from->uuid;
  });
  // The empty UUID is refused on its own, so a request naming no channel cannot match a record
  // whose uuid is empty.
  if (channel_uuid.empty() || authorization == authorizations.end()) {
    co_await answer(from, open_channel_failure(instance_id, "403 Forbidden"), instance_id);
    co_return;
  }
  if (!connected_end(authorization->resource)) {
    co_await answer(from, open_channel_failure(instance_id, "404 Not Found"), instance_id);
    co_return;
  }
  // Sender and resource become initiator and responder. handle_open_answer accepts an answer from
  // that responder alone, and the close handlers accept messages from these two ends.
  instances_[instance_id] = Instance{channel_uuid, from->uuid, authorization->resource};
  co_await relay(from->uuid, authorization->resource, message, instance_id);
}

// A refusal is forwarded unchanged and forgets the instance. A 200 leads to claiming the
// responder's stream, opening one towards the initiator, splicing the two and sending a new
// answer.
asio::awaitable<void> EdgeRelay::handle_open_answer(const std::shared_ptr<EndLink>& from,
                                                    const std::string& message) {
  auto instance_id = agent::get_header_value(message, "Channel-Instance-Id").value_or("");
  auto found = instances_.find(instance_id);
  if (found == instances_.end() || found->second.responder != from->uuid) {
    log_line(fmt::format("ignore from {}: open answer for no instance of its own: {} instance {}", from->uuid,
                         first_line(message), instance_text(instance_id)));
    co_return;
  }
  // Copied, because the entry may be erased below or, while this coroutine is suspended, by the
  // cleanup after a disconnect.
  auto instance = found->second;
  if (agent::get_status_code_from_response(message) != 200) {
    instances_.erase(found);
    co_await relay(from->uuid, instance.initiator, message, instance_id);
    co_return;
  }

  // Gives up on an open the responder had accepted: the reason goes to the log, the status to the
  // initiator if it is still connected. Erases by key, since the iterator found above may no
  // longer be valid after the wait for the data stream.
  auto fail_open = [&](std::string_view status, std::string reason) -> asio::awaitable<void> {
    log_line(fmt::format("instance {}: {}", instance_id, reason));
    instances_.erase(instance_id);
    if (auto initiator = connected_end(instance.initiator))
      co_await answer(initiator, open_channel_failure(instance_id, status), instance_id);
  };
  auto send_id = parse_stream_id(agent::get_header_value(message, "Send-Stream-Id").value_or(""));
  if (!send_id) {
    co_await fail_open("502 Bad Gateway", "the responder's answer names no data stream");
    co_return;
  }
  auto data = co_await take_data_stream(*from, static_cast<std::int64_t>(*send_id));
  if (!data) {
    co_await fail_open("504 Gateway Timeout", fmt::format("data stream {} never arrived", *send_id));
    co_return;
  }
  // Looked up after the wait for the data stream, during which the initiator may have left or
  // reconnected.
  auto initiator = connected_end(instance.initiator);
  // Nothing holds the answer back: it leaves right behind the stream's opening.
  const bool answer_now = initiator && initiator->control && options_.delay.count() == 0 && !options_.drop_control;
  Result<std::int64_t> joined = fail("the initiator is not connected");
  if (initiator) {
    // Named, not temporaries: g++ 12 destroys a temporary in a co_await twice.
    SplicedStream responder_side{from->loop, *data};
    JoinedAnswer joined_answer{from->uuid, *send_id, instance_id};
    auto join = join_towards(initiator, std::move(responder_side), std::move(joined_answer), answer_now);
    joined = co_await run_on(initiator->loop, std::move(join));
  }
  if (!joined) {
    log_line(fmt::format("instance {}: cannot open a stream towards {}: {}", instance_id, instance.initiator,
                         joined.error().message));
    // The responder believes the channel is open, so its stream is reset rather than left without
    // a peer.
    data->reset(kSpliceAbortCode);
    instances_.erase(instance_id);
    co_return;
  }
  // join_towards has already written the answer; going on would send it twice.
  if (answer_now) co_return;
  auto id = static_cast<std::uint64_t>(*joined);
  // The initiator is given the id on its own connection. If the responder named stream 8 and the
  // relay opened stream 5 towards the initiator, the answer says 5 for both directions. Going
  // through relay() applies the delay and drop switches.
  co_await relay(from->uuid, instance.initiator, agent::open_channel_response(instance_id, id, id), instance_id);
}

// Static and given its arguments by value, because it runs on the initiator's strand, where the
// relay's maps must not be touched.
asio::awaitable<Result<std::int64_t>> EdgeRelay::join_towards(std::shared_ptr<EndLink> initiator, SplicedStream data,
                                                              JoinedAnswer answer, bool answer_now) {
  auto towards = co_await initiator->session.open_bi();
  if (!towards) co_return std::unexpected(towards.error());
  // Joined before the answer is written, so the splice is in place when the initiator learns the
  // stream's id.
  splice_streams(data, {initiator->loop, *towards});
  log_line(fmt::format("instance {}: spliced stream {} of {} to stream {} of {}", answer.instance_id,
                       answer.responder_stream, answer.responder, towards->id(), initiator->uuid));
  if (answer_now) {
    // Both halves of the stream towards the initiator carry its one id.
    const auto id = static_cast<std::uint64_t>(towards->id());
    auto rewritten = agent::open_channel_response(answer.instance_id, id, id);
    log_line("relay " + relay_route(answer.responder, initiator->uuid, rewritten, answer.instance_id));
    // Calls write_control directly, as this already runs on the strand send_control would switch
    // to. A failed write is logged and the join still counts as done.
    auto write = write_control(initiator, rewritten);
    if (auto written = co_await std::move(write); !written)
      log_line(fmt::format("relay to {} failed: {}", initiator->uuid, written.error().message));
  }
  co_return towards->id();
}

// The instance id comes from the request path, not from a header. An instance the sender has no
// part in is answered like an unknown one. A relayed request leaves the entry in place, because
// handle_close_answer needs it to find the way back.
asio::awaitable<void> EdgeRelay::handle_close_request(const std::shared_ptr<EndLink>& from,
                                                      const std::string& message) {
  auto instance_id = agent::parse_close_channel_path(message).instance_id;
  auto found = instances_.find(instance_id);
  if (found == instances_.end() ||
      (found->second.initiator != from->uuid && found->second.responder != from->uuid)) {
    co_await answer(from, agent::close_channel_not_found_response(instance_id), instance_id);
    co_return;
  }
  auto other = found->second.initiator == from->uuid ? found->second.responder : found->second.initiator;
  if (!connected_end(other)) {
    // Nobody is left to answer: the instance is gone on the far side.
    instances_.erase(found);
    co_await answer(from, agent::close_channel_not_found_response(instance_id), instance_id);
    co_return;
  }
  co_await relay(from->uuid, other, message, instance_id);
}

// Either end may answer, as either may have asked for the close. The entry goes whatever status
// the answer carries, and before the relay, so the id is free even if the message is then dropped.
asio::awaitable<void> EdgeRelay::handle_close_answer(const std::shared_ptr<EndLink>& from,
                                                     const std::string& message) {
  auto instance_id = agent::get_header_value(message, "Channel-Instance-Id").value_or("");
  auto found = instances_.find(instance_id);
  if (found == instances_.end() ||
      (found->second.initiator != from->uuid && found->second.responder != from->uuid)) {
    log_line(fmt::format("ignore from {}: close answer for no instance of its own: {} instance {}", from->uuid,
                         first_line(message), instance_text(instance_id)));
    co_return;
  }
  auto other = found->second.initiator == from->uuid ? found->second.responder : found->second.initiator;
  instances_.erase(found);
  co_await relay(from->uuid, other, message, instance_id);
}

asio::awaitable<std::optional<webtransport::Stream>> EdgeRelay::take_data_stream(EndLink& link, std::int64_t id) {
  // The stream's header and the answer travel on different streams, so either may
  // arrive first: the answer then waits for the stream's arrival.
  auto take = [&]() -> std::optional<webtransport::Stream> {
    // Extracting removes the stream from the map, so one stream cannot be claimed by two answers.
    auto node = link.data_streams.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  };
  if (auto stream = take()) co_return stream;
  if (link.session.is_closed()) co_return std::nullopt;
  log_line(fmt::format("end {}: the answer waits for its data stream {}", link.uuid, id));
  // No suspension lies between the failed take() above and the registration below, so a stream
  // cannot arrive unnoticed in between.
  StopSignal arrived(executor_);
  // An earlier answer naming the same stream stops waiting: the later one takes it.
  if (auto [it, inserted] = link.stream_waiters.try_emplace(id, arrived); !inserted) {
    it->second.stop();
    it->second = arrived;
  }
  // How the wait ended is read from the signal, not from a result. A woken answer's entry has
  // already been extracted, cleared or handed to a later answer, so it must not be erased here.
  co_await within(options_.data_stream_wait, arrived.wait());
  // Not woken: the wait is over and the entry is still this answer's own.
  if (!arrived.stopped()) link.stream_waiters.erase(id);
  // Empty after a timeout, after the session's end, or when a later answer took over the wait.
  co_return take();
}

// The delay holds up the queue of the message's instance too. With 100 ms, two messages of one
// instance arriving together leave after about 100 and 200 ms, while those of two instances both
// leave after about 100 ms.
asio::awaitable<void> EdgeRelay::relay(const std::string& from_uuid, const std::string& to_uuid,
                                       const std::string& message, const std::string& instance_id) {
  auto route = relay_route(from_uuid, to_uuid, message, instance_id);
  if (options_.delay.count() > 0) co_await sleep_for(executor_, options_.delay);
  if (options_.drop_control) {
    log_line("drop " + route);
    co_return;
  }
  auto to = connected_end(to_uuid);
  if (!to) {
    log_line("drop " + route + " (not connected)");
    co_return;
  }
  log_line("relay " + route);
  if (auto written = co_await send_control(to, message); !written)
    log_line(fmt::format("relay to {} failed: {}", to_uuid, written.error().message));
}

// Bypasses the delay and drop switches, which apply to relayed messages. A failed write is logged
// and does not reach the caller.
asio::awaitable<void> EdgeRelay::answer(const std::shared_ptr<EndLink>& to, const std::string& message,
                                        const std::string& instance_id) {
  log_line(fmt::format("answer {} instance {}: {}", to->uuid, instance_text(instance_id), first_line(message)));
  if (auto written = co_await send_control(to, message); !written)
    log_line(fmt::format("answer to {} failed: {}", to->uuid, written.error().message));
}

asio::awaitable<Result<void>> EdgeRelay::send_control(const std::shared_ptr<EndLink>& to, const std::string& message) {
  if (!to->control) co_return fail("no control stream");
  // On the end's strand the write completes in place: one hand-off there and one back,
  // none when the relay's bookkeeping shares that strand.
  co_return co_await run_on(to->loop, write_control(to, message));
}

// The lock keeps messages from different instances from mixing on the one control stream. Link and
// message are taken by value so that the bytes under the span live in this frame until the write
// completes.
asio::awaitable<Result<void>> EdgeRelay::write_control(std::shared_ptr<EndLink> to, std::string message) {
  auto lock = co_await to->write_mutex.lock();
  co_return co_await to->control.write(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// Null when no session is registered under the UUID. The returned pointer keeps the link alive,
// but after a suspension it may no longer be the registered one.
std::shared_ptr<EdgeRelay::EndLink> EdgeRelay::connected_end(const std::string& uuid) const {
  auto it = ends_.find(uuid);
  return it == ends_.end() ? nullptr : it->second;
}

}  // namespace bm::devedge
