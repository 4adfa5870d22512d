#pragma once
// The two maps that pair data streams with open-channel responses by stream pair key:
// pending streams (accepted before anybody asked for them; kept for the process and
// emptied after every edge session) and stream waiters (responses waiting for their
// stream; one map per edge session). Each sits behind one async mutex.
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "agent/channel/stream_pair.h"
#include "common/async_mutex.h"

namespace bm::agent {

class StreamPairReceiver;

// Hands one StreamPair from the task that accepted the stream to the one waiting for it.
// Dropping the sender without sending ends the receiver's wait with nothing.
class StreamPairSender {
 public:
  StreamPairSender(StreamPairSender&&) = default;
  StreamPairSender& operator=(StreamPairSender&& other) noexcept;
  ~StreamPairSender();
  // False when the pair could not be delivered (sent before, or the receiver is gone);
  // the pair is then dropped, which closes its stream.
  bool send(StreamPair pair);

 private:
  friend std::pair<StreamPairSender, StreamPairReceiver> make_stream_pair_handover(const asio::any_io_executor&);
  using Slot = asio::experimental::concurrent_channel<void(std::error_code, StreamPair)>;
  explicit StreamPairSender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  void drop();
  std::shared_ptr<Slot> slot_;
  bool sent_ = false;
};

class StreamPairReceiver {
 public:
  // The pair, or none once the sender was dropped without sending. Cancellable.
  asio::awaitable<std::optional<StreamPair>> receive();
  ~StreamPairReceiver();
  StreamPairReceiver(StreamPairReceiver&&) = default;

 private:
  friend std::pair<StreamPairSender, StreamPairReceiver> make_stream_pair_handover(const asio::any_io_executor&);
  using Slot = asio::experimental::concurrent_channel<void(std::error_code, StreamPair)>;
  explicit StreamPairReceiver(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

std::pair<StreamPairSender, StreamPairReceiver> make_stream_pair_handover(const asio::any_io_executor& executor);

using PendingStreams = std::shared_ptr<AsyncGuarded<std::unordered_map<std::string, StreamPair>>>;
using StreamWaiters = std::shared_ptr<AsyncGuarded<std::unordered_map<std::string, StreamPairSender>>>;

PendingStreams make_pending_streams(const asio::any_io_executor& executor);
StreamWaiters make_stream_waiters(const asio::any_io_executor& executor);

}  // namespace bm::agent
