#pragma once
// The development edge relay. Each end connects with a certificate from the CA and is
// known by the UUID in its certificate's DNS name. The relay opens the control stream
// towards every end first, relays open-channel and close-channel messages between the
// two ends of a channel instance, and joins the responder's data stream to a stream it
// opens towards the initiator.
//
// Several server endpoints may share the port, each on an event loop (a thread) of its
// own and on a strand of that loop. The relay's bookkeeping (the maps below, control
// messages) runs on one strand and needs no locks. Control messages of different channel
// instances are handled side by side, those of one instance one after the other in the
// order they came. Each direction of a splice copies on the strand of the end it reads
// from, so a byte crosses threads at most once in the relay.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "authorizations_file.h"
#include "common/async_mutex.h"
#include "common/error.h"
#include "common/stop_signal.h"
#include "stream_splice.h"
#include "webtransport/server.h"

namespace bm::devedge {

struct RelayOptions {
  // The development Authorization Manager's state directory, or a file in the form of its
  // state.json; read again at an open request when it changed.
  std::string authorizations;
  // Wait this long before relaying each control message.
  std::chrono::milliseconds delay{0};
  // Relayed control messages are logged and not sent.
  bool drop_control = false;
  // Sessions are accepted but no control stream is opened.
  bool no_control_stream = false;
  // Every end connection is closed this long after its session started (0: never).
  std::chrono::milliseconds close_after{0};
  // How long a responder's open-channel answer waits for the data stream it names.
  std::chrono::milliseconds data_stream_wait{std::chrono::seconds(10)};
};

// A server endpoint and the strand of the event loop it runs on.
struct Listener {
  asio::any_io_executor loop;
  std::shared_ptr<webtransport::Server> server;
};

class EdgeRelay {
 public:
  // The bookkeeping runs on executor when it is a strand, else on a strand of it.
  EdgeRelay(const asio::any_io_executor& executor, std::vector<Listener> listeners, RelayOptions options);

  // Accepts end connections on every server until it is closed.
  void start();

 private:
  struct EndLink {
    EndLink(const asio::any_io_executor& executor, asio::any_io_executor endpoint_loop)
        : loop(std::move(endpoint_loop)), write_mutex(executor), room(executor) {}
    asio::any_io_executor loop;  // the strand of the endpoint the end is connected to
    std::string uuid;
    webtransport::Session session;
    webtransport::Stream control;
    AsyncMutex write_mutex;
    // Streams the end opened, by id, until an open-channel answer claims one.
    std::map<std::int64_t, webtransport::Stream> data_streams;
    // Answers that named a stream not yet arrived, woken when it arrives or the session ends.
    std::map<std::int64_t, StopSignal> stream_waiters;
    // Messages read from its control stream and not yet handled; reading pauses at a
    // limit, and `room` wakes it when one is done.
    std::size_t unhandled = 0;
    asio::steady_timer room;
  };
  // A control message waiting for the earlier ones of its instance.
  struct Received {
    std::shared_ptr<EndLink> from;
    std::string message;
  };
  struct Instance {
    std::string channel_uuid;
    std::string initiator;
    std::string responder;
  };

  asio::awaitable<void> accept_connections(Listener listener);
  asio::awaitable<void> serve_connection(webtransport::ServerConnection connection, asio::any_io_executor loop);
  asio::awaitable<void> accept_data_streams(std::shared_ptr<EndLink> link);
  asio::awaitable<void> read_control(std::shared_ptr<EndLink> link);
  asio::awaitable<void> close_later(webtransport::Session session, std::string uuid);

  // Hands a message to its instance's queue, starting the queue's task when it has none.
  void enqueue(const std::shared_ptr<EndLink>& from, std::string message);
  // Handles the messages of one instance in turn until none is left.
  asio::awaitable<void> handle_instance_messages(std::string instance_id);
  asio::awaitable<void> handle_message(const std::shared_ptr<EndLink>& from, const std::string& message);
  asio::awaitable<void> handle_open_request(const std::shared_ptr<EndLink>& from, const std::string& message);
  asio::awaitable<void> handle_close_request(const std::shared_ptr<EndLink>& from, const std::string& message);
  asio::awaitable<void> handle_open_answer(const std::shared_ptr<EndLink>& from, const std::string& message);
  asio::awaitable<void> handle_close_answer(const std::shared_ptr<EndLink>& from, const std::string& message);

  // What the answer that names a joined stream says besides that stream.
  struct JoinedAnswer {
    std::string responder;
    std::uint64_t responder_stream = 0;
    std::string instance_id;
  };
  // On the initiator's strand: opens the stream towards it, joins it to the responder's
  // data stream and, when answer_now, writes the answer naming it at once, all without a
  // hand-off between threads. The new stream's id.
  static asio::awaitable<Result<std::int64_t>> join_towards(std::shared_ptr<EndLink> initiator, SplicedStream data,
                                                            JoinedAnswer answer, bool answer_now);
  // A stream the end opened with this id, waiting a bounded time for it to arrive.
  asio::awaitable<std::optional<webtransport::Stream>> take_data_stream(EndLink& link, std::int64_t id);
  // Relays a message to an end (subject to the delay and drop switches).
  asio::awaitable<void> relay(const std::string& from_uuid, const std::string& to_uuid, const std::string& message,
                              const std::string& instance_id);
  // The relay's own answer to an end.
  asio::awaitable<void> answer(const std::shared_ptr<EndLink>& to, const std::string& message,
                               const std::string& instance_id);
  // Writes a message on the end's control stream; the write itself runs on the end's strand.
  asio::awaitable<Result<void>> send_control(const std::shared_ptr<EndLink>& to, const std::string& message);
  static asio::awaitable<Result<void>> write_control(std::shared_ptr<EndLink> to, std::string message);

  std::shared_ptr<EndLink> connected_end(const std::string& uuid) const;

  asio::any_io_executor executor_;  // the bookkeeping's strand
  std::vector<Listener> listeners_;
  RelayOptions options_;
  std::map<std::string, std::shared_ptr<EndLink>> ends_;
  std::map<std::string, Instance> instances_;
  // Messages by instance id (empty for those naming none), for instances whose messages
  // are being handled; an entry goes with its last message.
  std::map<std::string, std::deque<Received>> instance_queues_;
  AuthorizationsFile authorizations_;
};

}  // namespace bm::devedge
