#include "quic/stream.h"

#include "quic/connection_state.h"

namespace bm::quic {

std::size_t StreamState::serve_read() {
  if (!read_done) return 0;
  if (received.size() > 0 && !read_error) {
    std::size_t taken = received.take(read_target);
    complete(read_done, taken);
    return taken;
  }
  if (read_error) {
    complete(read_done, fail(*read_error));
  } else if (fin_received) {
    complete(read_done, std::size_t{0});
  }
  return 0;
}

void StreamState::serve_write() {
  if (!write_done) return;
  std::size_t taken = send.append(write_rest);
  write_rest = write_rest.subspan(taken);
  if (write_rest.empty()) complete(write_done, Result<void>{});
}

void StreamState::fail_all(const std::string& text) {
  if (read_done && !(received.size() > 0) && !fin_received) complete(read_done, fail(read_error.value_or(text)));
  complete(write_done, fail(write_error.value_or(text)));
}

Stream::Stream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

std::int64_t Stream::id() const { return state_->id; }
bool Stream::is_bidirectional() const { return state_->bidirectional(); }
bool Stream::is_local() const { return state_->local; }

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
  auto state = state_;
  auto read = [state, buffer](Completion<Result<std::size_t>> done, const CancelHook& hook) mutable {
    state->connection->stream_read(state, buffer, std::move(done), hook);
  };
  auto result = co_await run_on_strand<Result<std::size_t>>(state->connection->endpoint->strand, std::move(read));
  co_return result;
}

asio::awaitable<Result<void>> Stream::write(std::span<const std::uint8_t> data) {
  auto state = state_;
  auto write = [state, data](Completion<Result<void>> done) mutable {
    state->connection->stream_write(state, data, std::move(done));
  };
  auto result = co_await run_on_strand<Result<void>>(state->connection->endpoint->strand, std::move(write));
  co_return result;
}

asio::awaitable<Result<void>> Stream::finish() {
  auto state = state_;
  auto finish = [state](Completion<Result<void>> done) mutable {
    complete(done, state->connection->stream_finish(state));
  };
  auto result = co_await run_on_strand<Result<void>>(state->connection->endpoint->strand, std::move(finish));
  co_return result;
}

void Stream::reset(std::uint64_t error_code) {
  asio::post(state_->connection->endpoint->strand,
             [state = state_, error_code] { state->connection->stream_reset(state, error_code); });
}

void Stream::stop_sending(std::uint64_t error_code) {
  asio::post(state_->connection->endpoint->strand,
             [state = state_, error_code] { state->connection->stream_stop_sending(state, error_code); });
}

}  // namespace bm::quic
