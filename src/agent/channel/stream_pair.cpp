/*
 * Wraps the two halves of a stream for sharing between tasks and builds the pairing key and the
 * log text.
 */
#include "agent/channel/stream_pair.h"

#include <fmt/format.h>

#include "agent/model/debug_text.h"

namespace bm::agent {

StreamPair StreamPair::wrap(const asio::any_io_executor& executor, std::unique_ptr<SendStreamHalf> send,
                            std::unique_ptr<RecvStreamHalf> recv, std::chrono::system_clock::time_point created) {
  // Each half gets its own guard, so a reader waiting for data does not block the writer.
  return StreamPair{make_async_guarded<std::unique_ptr<SendStreamHalf>>(executor, std::move(send)),
                    make_async_guarded<std::unique_ptr<RecvStreamHalf>>(executor, std::move(recv)), created};
}

std::string stream_pair_key(std::string_view send_stream_id, std::string_view recv_stream_id) {
  // Ids "4" and "7" give "send-4-recv-7"; swapping them gives a different key.
  return fmt::format("send-{}-recv-{}", send_stream_id, recv_stream_id);
}

std::string to_string(const StreamPair& pair) {
  return fmt::format("StreamPair {{ send_stream: SendStream, recv_stream: RecvStream, created: {} }}",
                     debug_value(pair.created));
}

}  // namespace bm::agent
