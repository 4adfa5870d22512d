/*
 * Reads a stream into one reassembly buffer and hands each whole frame's payload to a handler, in
 * stream order. The outer loop does one read; the inner loop then peeks, hands on and pops until
 * no whole frame is queued. The handler is awaited before the next read, so a slow handler holds
 * back the reading.
 */
#include "agent/channel/instance_receive_loop.h"

#include <memory>

#include <fmt/format.h>

#include "agent/channel/frame_codec.h"
#include "agent/channel/instance_stream_read.h"

namespace bm::agent {
namespace {

void log_line(LogLevel level, std::string_view direction, std::string_view text) {
  if (log_enabled(LogArea::PseudoWebTransport, level)) {
    log_with_timestamp(format_log_message(LogArea::PseudoWebTransport, level, direction, text));
  }
}

// The words are a format string known only at run time, so fmt checks them against the value when
// the line is logged, not at compile time.
template <class T>
void log_value(LogLevel level, std::string_view direction, std::string_view words, const T& value) {
  if (log_enabled(LogArea::PseudoWebTransport, level)) {
    log_line(level, direction, fmt::format(fmt::runtime(words), value));
  }
}

asio::awaitable<void> receive_frames(SharedRecvHalf recv, const ChannelSession& session,
                                     const ReceiveLoopWords& words, const FrameHandler& on_frame) {
  auto buffer = std::make_unique<FrameReassembly>();
  for (;;) {
    if (session.cancelled->load()) {
      log_line(LogLevel::Debug, words.direction, words.cancelled);
      co_return;
    }
    log_line(LogLevel::Debug, words.direction, words.waiting);
    StreamRead read = co_await read_instance_stream(recv, *buffer, session);
    switch (read.outcome) {
      case StreamRead::Outcome::kCancelled:
        // Back to the flag check at the top, which ends the loop once the session's flag is set.
        continue;
      case StreamRead::Outcome::kError:
        log_value(LogLevel::Error, words.direction, words.read_failed, read.error);
        co_return;
      case StreamRead::Outcome::kEnd:
        log_line(words.ended_level, words.direction, words.ended);
        co_return;
      case StreamRead::Outcome::kData:
        log_value(LogLevel::Debug, words.direction, words.received, read.bytes);
        break;
    }
    for (;;) {
      const FramePeek front = buffer->peek();
      if (buffer->queued() <= kFrameHeaderSize) {
        if (!words.header_missing.empty())
          log_value(LogLevel::Debug, words.direction, words.header_missing, buffer->queued());
        break;
      }
      if (!words.frame_length.empty()) log_value(LogLevel::Debug, words.direction, words.frame_length, front.length);
      // With 30 bytes queued and lengths 10 and 20, the first frame takes 14; the 16 left are
      // short of 24 and wait for another read.
      if (front.state == FrameState::kIncomplete) break;
      if (front.state == FrameState::kOversized) {
        AGENT_LOG(PseudoWebTransport, Error, words.direction, "Packet length {} exceeds maximum allowed size",
                  front.length);
        co_return;
      }
      // The payload points into the buffer, so pop() and the next read come only after the handler
      // has finished with it.
      if (!co_await on_frame(front.payload)) co_return;
      buffer->pop();
      if (!words.remaining.empty()) {
        log_value(LogLevel::Debug, words.direction, words.remaining, buffer->queued());
        log_value(LogLevel::Debug, words.direction, words.next_length, buffer->peek().length);
      }
    }
  }
}

}  // namespace

asio::awaitable<void> run_instance_receive_loop(SharedRecvHalf recv, const ChannelSession& session,
                                                const ReceiveLoopWords& words, FrameHandler on_frame) {
  // session and words are held by reference: the caller keeps both alive until the loop ends.
  co_await session.until_cancelled(receive_frames(std::move(recv), session, words, on_frame));
}

}  // namespace bm::agent
