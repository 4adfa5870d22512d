/*
 * Reads one status document over a Unix socket without blocking the executor. start() opens the
 * socket and arms a deadline, connect() gets a connection at once, after a wait or by retries,
 * connected() checks the peer, and read() collects bytes until the stream ends. Success, failure,
 * timeout and cancellation all go through finish(), which reports once. The members have no lock,
 * so the executor must not run two handlers of one exchange at the same time.
 */
#include "shared/status_client_async.h"

#include <unistd.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/peer_credentials.h"
#include "shared/status_socket_steps.h"

namespace bm::shared {
namespace {

// One exchange; keeps itself alive through the handlers it has pending.
class StatusFetch : public std::enable_shared_from_this<StatusFetch> {
 public:
  StatusFetch(const asio::any_io_executor& executor, std::string socket_path, StatusDocumentHandler done,
              std::chrono::milliseconds time_limit, std::size_t max_bytes)
      : executor_(executor),
        socket_(executor),
        deadline_(executor),
        retry_(executor),
        socket_path_(std::move(socket_path)),
        done_(std::move(done)),
        text_(max_bytes),
        ends_at_(status_deadline(time_limit)) {}

  void start(std::stop_token cancel) {
    if (cancel.stop_requested()) return finish(fail(std::string(kStatusReadCancelled)));
    // The stop may come from another thread: the exchange ends on its own executor. The
    // callback holds no reference, so a finished exchange goes as it would.
    cancelled_.emplace(std::move(cancel), [weak = weak_from_this(), executor = executor_] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->finish(fail(std::string(kStatusReadCancelled)));
      });
    });
    auto fd = open_status_socket();
    if (!fd) return finish(std::unexpected(fd.error()));
    asio::error_code error;
    // Once assigned, the descriptor belongs to socket_ and is closed by finish(); after a failed
    // assign it is still ours and has to be closed by hand.
    socket_.assign(asio::local::stream_protocol(), *fd, error);
    if (error) {
      ::close(*fd);
      return finish(fail(os_error_text(error.value())));
    }
    deadline_.expires_at(ends_at_);
    // The end time is absolute and set once, before the first connect attempt, so retries and
    // reads share it: with 5 s allowed and 3 s spent on retries, 2 s remain for the document. A
    // cancelled wait arrives with an error and does nothing.
    deadline_.async_wait([self = shared_from_this()](asio::error_code waited) {
      if (!waited) self->finish(fail(self->connected_ ? kStatusReadTimedOut : kStatusConnectTimedOut));
    });
    connect();
  }

 private:
  void connect() {
    auto step = try_connect_status_socket(socket_.native_handle(), socket_path_);
    if (!step) return finish(std::unexpected(step.error()));
    switch (*step) {
      case ConnectStep::connected:
        return connected();
      case ConnectStep::in_progress:
        return socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](asio::error_code error) {
          // A wait that completed just before finish() closed the socket can still be queued with
          // no error; this check keeps it from using the closed descriptor.
          if (self->finished_) return;
          if (error) return self->finish(fail(os_error_text(error.value())));
          // Writable only means the attempt is over; a refused connection gets here too, and
          // connect_outcome() tells the two apart.
          if (auto outcome = connect_outcome(self->socket_.native_handle()); !outcome)
            return self->finish(std::unexpected(outcome.error()));
          self->connected();
        });
      case ConnectStep::queue_full:
        // No completion comes for this one: try again shortly; the deadline ends it.
        retry_.expires_after(kStatusConnectRetry);
        return retry_.async_wait([self = shared_from_this()](asio::error_code error) {
          if (!error && !self->finished_) self->connect();
        });
    }
  }

  void connected() {
    connected_ = true;
    // The peer check comes before the first read, so no byte from a listener that fails it enters
    // the document.
    if (auto trusted = platform::check_trusted_listener(socket_.native_handle(), socket_path_); !trusted)
      return finish(std::unexpected(trusted.error()));
    read();
  }

  void read() {
    // One read is pending at a time and append() copies its bytes before the next starts, so
    // buffer_ can be reused.
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](asio::error_code error, std::size_t n) {
      if (self->finished_) return;
      // The end of the stream marks the document complete; after another error the text so far is
      // dropped.
      if (error == asio::error::eof) return self->finish(self->text_.finish());
      if (error) return self->finish(fail(os_error_text(error.value())));
      if (auto kept = self->text_.append(std::string_view(self->buffer_.data(), n)); !kept)
        return self->finish(std::unexpected(kept.error()));
      self->read();
    });
  }

  // Once: stops what is pending and hands the outcome over through the executor.
  void finish(Result<std::string> outcome) {
    if (finished_) return;
    finished_ = true;
    cancelled_.reset();
    asio::error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
    retry_.cancel();
    asio::post(executor_, [done = std::move(done_), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
  }

  asio::any_io_executor executor_;
  asio::local::stream_protocol::socket socket_;
  asio::steady_timer deadline_, retry_;
  std::string socket_path_;
  StatusDocumentHandler done_;
  StatusDocumentText text_;
  StatusDeadline ends_at_;
  std::array<char, 4096> buffer_;
  bool connected_ = false, finished_ = false;
  std::optional<std::stop_callback<std::function<void()>>> cancelled_;
};

}  // namespace

void async_read_status_document(const asio::any_io_executor& executor, std::string socket_path,
                                StatusDocumentHandler done, std::chrono::milliseconds time_limit,
                                std::size_t max_bytes, std::stop_token cancel) {
  std::make_shared<StatusFetch>(executor, std::move(socket_path), std::move(done), time_limit, max_bytes)
      ->start(std::move(cancel));
}

}  // namespace bm::shared
