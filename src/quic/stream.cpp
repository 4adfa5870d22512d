/*
 * Lets application coroutines on any thread use stream state that belongs to the endpoint's
 * strand. Each awaitable first checks whether that strand is running on this thread and, if so,
 * tries the operation in place; otherwise, or when a read or write has to wait, a closure carrying
 * a completion goes through run_on_strand. A waiting reader or writer is held in StreamState,
 * where serve_read, serve_write and fail_all complete it. Copies of a Stream share one Handle,
 * whose destructor abandons the stream.
 */
#include "quic/stream.h"

#include <asio/post.hpp>

#include "quic/connection_state.h"

namespace bm::quic {

// The order of the checks is the rule: an error hides bytes still buffered, and buffered bytes
// come before the end. With 5 bytes and the fin both in, a read of 8 yields 5 and the next one
// yields 0.
std::optional<Result<std::size_t>> StreamState::read_now(std::span<std::uint8_t> buffer) {
  if (received.size() > 0 && !read_error) return received.take(buffer);
  if (read_error) return fail(*read_error);
  if (fin_received) return std::size_t{0};
  return std::nullopt;
}

std::size_t StreamState::serve_read() {
  if (!read_done) return 0;
  auto now = read_now(read_target);
  if (!now) return 0;
  // The outer dereference opens the optional, the inner one the Result; an error counts as 0 bytes
  // taken. Worked out before the next line moves the result away.
  std::size_t taken = *now ? **now : 0;
  complete(read_done, std::move(*now));
  return taken;
}

void StreamState::serve_write() {
  if (!write_done) return;
  // Drops what fits from write_rest. If the window fills first, the writer stays waiting with the
  // remainder for a later call.
  send.append(write_rest);
  if (write_rest.empty()) complete(write_done, Result<void>{});
}

void StreamState::fail_all(const std::string& text) {
  // A reader with bytes or the end at hand is left for serve_read to answer. The stream's own
  // error, when set, takes precedence over the general text.
  if (read_done && !(received.size() > 0) && !fin_received) complete(read_done, fail(read_error.value_or(text)));
  complete(write_done, fail(write_error.value_or(text)));
}

// Not copyable, so the abandoning in the destructor happens once, when the last shared_ptr to it
// goes.
struct Stream::Handle {
  explicit Handle(std::shared_ptr<StreamState> stream) : state(std::move(stream)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  ~Handle() {
    // Nothing is left to close once the connection has ended. Posted even on the strand:
    // the last handle may go inside the QUIC library's callbacks.
    if (state->connection->closed.load()) return;
    // Copied out first because state is moved into the closure below. The closure owns all it
    // needs, the abandon code by value, since this Handle is gone when it runs.
    auto endpoint = state->connection->endpoint;
    asio::post(endpoint->strand, [endpoint, stream = std::move(state), code = abandon_code.load()] {
      EndpointCore::Work work(*endpoint);
      stream->connection->abandon_stream(stream, code);
    });
  }

  std::shared_ptr<StreamState> state;
  std::atomic<std::uint64_t> abandon_code{0};
};

Stream::Stream(std::shared_ptr<StreamState> state) : handle_(std::make_shared<Handle>(std::move(state))) {}

// Needs a handle: on a default-constructed Stream handle_ is null, and operator bool is the test
// for that.
const std::shared_ptr<StreamState>& Stream::shared_state() const { return handle_->state; }
std::int64_t Stream::id() const { return shared_state()->id; }
bool Stream::is_bidirectional() const { return shared_state()->bidirectional(); }
bool Stream::is_local() const { return shared_state()->local; }
void Stream::set_abandon_code(std::uint64_t error_code) { handle_->abandon_code.store(error_code); }

// Work that finds the endpoint's strand already running on this thread happens in
// place, without a hand-off; the rest goes through the strand.
asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
  // A copy, so the state and the connection behind the endpoint reference outlive this Stream if
  // it is dropped during the wait.
  auto state = shared_state();
  auto& endpoint = state->connection->endpoint;
  if (endpoint->strand.running_in_this_thread()) {
    std::optional<Result<std::size_t>> now;
    {
      // The inner block ends Work before the co_await further down, so it is not held across a
      // suspension.
      EndpointCore::Work work(*endpoint);
      now = state->connection->try_read(state, buffer);
    }
    if (now) co_return std::move(*now);
  }
  // The span is captured, not the storage, so the caller's buffer must stay valid until the read
  // ends. The hook is what makes reads cancellable; the closure for writes takes none.
  auto read = [state, buffer](Completion<Result<std::size_t>> done, const CancelHook& hook) mutable {
    state->connection->stream_read(state, buffer, std::move(done), hook);
  };
  auto result = co_await run_on_strand<Result<std::size_t>>(endpoint, std::move(read));
  co_return result;
}

asio::awaitable<Result<void>> Stream::write(std::span<const std::uint8_t> data) {
  // One piece, not an array of one: this compiler loses an array's copy in a coroutine frame.
  co_return co_await write_pieces(std::span(&data, 1));
}

asio::awaitable<Result<void>> Stream::write_pieces(BytePieces pieces) {
  PendingBytes data{pieces};
  auto state = shared_state();
  auto& endpoint = state->connection->endpoint;
  if (endpoint->strand.running_in_this_thread()) {
    std::optional<Result<void>> now;
    {
      EndpointCore::Work work(*endpoint);
      now = state->connection->try_write(state, data);
    }
    if (now) co_return std::move(*now);
  }
  // Captures data as it stands after the attempt above.
  auto write = [state, data](Completion<Result<void>> done) mutable {
    state->connection->stream_write(state, data, std::move(done));
  };
  auto result = co_await run_on_strand<Result<void>>(endpoint, std::move(write));
  co_return result;
}

asio::awaitable<Result<void>> Stream::finish() {
  auto state = shared_state();
  auto& endpoint = state->connection->endpoint;
  if (endpoint->strand.running_in_this_thread()) {
    EndpointCore::Work work(*endpoint);
    co_return state->connection->stream_finish(state);
  }
  // stream_finish gives its result at once, so the completion is called right here rather than
  // kept for later.
  auto finish = [state](Completion<Result<void>> done) mutable {
    complete(done, state->connection->stream_finish(state));
  };
  auto result = co_await run_on_strand<Result<void>>(endpoint, std::move(finish));
  co_return result;
}

// Returns without reporting an outcome; the captured state keeps the stream's data alive until the
// closure has run.
void Stream::reset(std::uint64_t error_code) {
  auto state = shared_state();
  state->connection->endpoint->run([state, error_code] { state->connection->stream_reset(state, error_code); });
}

void Stream::stop_sending(std::uint64_t error_code) {
  auto state = shared_state();
  state->connection->endpoint->run([state, error_code] { state->connection->stream_stop_sending(state, error_code); });
}

}  // namespace bm::quic
