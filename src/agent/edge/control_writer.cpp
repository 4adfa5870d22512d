#include "agent/edge/control_writer.h"

#include <cstdint>
#include <span>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/base/agent_log.h"

namespace bm::agent {
namespace {

asio::awaitable<Result<void>> write_message(const SharedSendHalf& control_stream, const std::string& message) {
  auto half = co_await control_stream->lock();
  co_return co_await (*half)->write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// Ends the queue however the writer leaves, exceptions included.
struct EndsQueue {
  ControlQueue queue;
  ~EndsQueue() { queue.end_writer(); }
};

asio::awaitable<void> write_queued_messages(ControlQueue queue, SharedSendHalf control_stream, StopSignal scope) {
  EndsQueue ends{queue};
  for (;;) {
    auto message = co_await scope.until_stopped(queue.receive());
    if (!message) co_return;
    // Its sender goes on once the message is out, however the write ends.
    struct Announces {
      std::optional<StopSignal> written;
      ~Announces() {
        if (written) written->stop();
      }
    } announces{std::move(message->written)};
    auto written = co_await scope.until_stopped(write_message(control_stream, message->text));
    if (!written) co_return;
    if (!*written) {
      AGENT_LOG(BaseWebTransport, Error, kDirNone, "Control stream write error: {}", written->error().message);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_control_writer(ControlQueue queue, SharedSendHalf control_stream, StopSignal scope) {
  // On a strand of its own, the writer's waits race the scope's end directly: no hop to
  // another strand for every message.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, write_queued_messages(std::move(queue), std::move(control_stream), std::move(scope)),
                          asio::use_awaitable);
}

}  // namespace bm::agent
