#pragma once
// The two halves of one bidirectional stream, each behind its own async mutex so one
// writer and one reader can use them from different tasks. Copies share the halves.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "agent/channel/stream_half.h"
#include "common/async_mutex.h"

namespace bm::agent {

using SharedSendHalf = std::shared_ptr<AsyncGuarded<std::unique_ptr<SendStreamHalf>>>;
using SharedRecvHalf = std::shared_ptr<AsyncGuarded<std::unique_ptr<RecvStreamHalf>>>;

struct StreamPair {
  SharedSendHalf send_stream;
  SharedRecvHalf recv_stream;
  std::chrono::system_clock::time_point created;

  // Wraps both halves; created is when the stream was accepted or opened.
  static StreamPair wrap(const asio::any_io_executor& executor, std::unique_ptr<SendStreamHalf> send,
                         std::unique_ptr<RecvStreamHalf> recv,
                         std::chrono::system_clock::time_point created = std::chrono::system_clock::now());
};

// The key that pairs a data stream with the open-channel response naming it:
// "send-{}-recv-{}" with the two stream ids as given (texts from headers are kept as is).
std::string stream_pair_key(std::string_view send_stream_id, std::string_view recv_stream_id);

// "StreamPair { send_stream: SendStream, recv_stream: RecvStream, created: ... }"
std::string to_string(const StreamPair& pair);

}  // namespace bm::agent
